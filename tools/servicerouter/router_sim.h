// RouterSim: a stand-in for the service router, the broker that plug-in
// programs (among them the debug server in service mode) connect to. It
// speaks the router's side of the ServiceRouter interface by field name:
// it negotiates, gives each plug-in its id, reserves routing numbers for
// the services a plug-in registers, answers the plug-ins' requests,
// brokers service connections between plug-ins and relays their STP
// packets by routing number, and tells a plug-in when the other end of one
// of its connections has gone. It can also bridge a plain STP peer (such
// as fe-sim) to a registered service, acting as that peer's plug-in.
//
// Every line it prints (messages in both directions, connections, the
// outcome of commands) goes to the output function and is kept, so that a
// test can wait for it. Commands (see router_sim_help) inject events and
// wait for plug-ins and services.
//
// Threads: run() owns every socket and all routing state, on the thread
// that calls it (or the one start() makes). command(), lines() and
// waitForLine() may be called from any other thread. Every socket is on
// 127.0.0.1.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stppeer/stp_peer_signature.h"

struct RouterOptions {
    // 0: the system picks a free port.
    int32_t port = 0;
    // Publish the port in a zone file: "svc" or "svc_<zone>" in zoneDir.
    bool publish = false;
    std::string zoneDir;
    std::string zone;
    // Print every relayed packet, not only the messages to the router.
    bool traceRelay = false;
    // The default limit of every waiting command, in ms.
    int32_t timeoutMs = 10000;
};

class RouterSim {
public:
    using Output = std::function<void(const std::string&)>;

    RouterSim(RouterOptions options, Output output);
    ~RouterSim();
    RouterSim(const RouterSim&) = delete;
    RouterSim& operator=(const RouterSim&) = delete;

    // Listens on 127.0.0.1; answers the port, or -1 (with a message).
    int32_t listen();
    int32_t port() const { return port_; }
    // Writes the zone file when the options ask for it; false (with a
    // message) when it cannot be written. The file goes when the router
    // ends.
    bool publish();
    const std::string& zoneFile() const { return zoneFile_; }

    // Runs the router until quit; on the calling thread, or on a thread of
    // its own (start, then stop or wait).
    void run();
    // One step of run (socket activity, then commands): for a caller that
    // drives the router on its own thread instead.
    void step() { loopOnce(); }
    void start();
    // Ends run at once (a command still waiting fails) and waits for it.
    void stop();
    // Waits for run to end by a quit command.
    void wait();

    // Runs one command line on the router's thread and waits for it to
    // finish, at most its own limit plus ms; true when it succeeded. Its
    // printed answer goes to *out as well (may be null).
    bool command(const std::string& line, int32_t ms, std::string* out = nullptr);

    // Every line printed so far (each ends with a newline).
    std::vector<std::string> lines();
    // Waits up to ms for a printed line that contains text; true once
    // there is one (also one printed before the call).
    bool waitForLine(const std::string& text, int32_t ms);

private:
    struct Conn;
    struct Link;
    struct Service;
    struct Pending;
    struct Posted;

    // ---- Loop ----
    void loopOnce();
    void acceptClients();
    void readConn(Conn* c);
    void writeConn(Conn* c);
    void parsePackets(Conn* c);
    void handlePacket(Conn* c, const uint8_t* packet, int32_t headerLength, int32_t bodyLength);
    void reap();
    void dropConn(Conn* c, const std::string& why);
    void forget(Conn* c);

    // ---- Messages to and from the router itself ----
    void routerPacket(Conn* c, const uint8_t* packet, int32_t headerLength, int32_t bodyLength);
    void controlMessage(Conn* c, class STPMessage* m);
    void binaryMessage(Conn* c, class STPMessage* m);
    void handleRequest(Conn* c, const std::string& name, const SigValue& in, SigValue* reply);
    void sendNegotiate(Conn* c);
    bool sendEvent(Conn* c, const std::string& name, const SigValue& fields);
    void sendRaw(Conn* c, class STPMessage* m);
    void queueBytes(Conn* c, const uint8_t* data, size_t size);

    // ---- Brokering and relaying ----
    void requestConnection(Conn* c, const SigValue& in);
    void accepted(Conn* c, const SigValue& in);
    void dropLink(Conn* c, int32_t localRN, int32_t remoteRN);
    void relay(Conn* c, uint8_t* packet, int32_t length, int32_t source, int32_t destination);
    // Tells the other end that one end of link has gone.
    void connectionDropped(const Link& link, bool requesterWent);
    void replyRefused(Conn* requester, const std::string& service, int32_t localRN, int32_t cookie,
                      bool found, const std::string& why);
    int32_t newRN(Conn* owner);
    Conn* connById(int32_t id);
    Service* findService(const std::string& name, int32_t pluginId);

    // ---- Commands ----
    void takePosted();
    void runCommands();
    bool execute(const std::vector<std::string>& words, std::string* out);
    bool injectCommand(const std::vector<std::string>& words, std::string* out);
    bool bridge(const std::string& service, const std::string& address, int64_t deadline, std::string* out);
    bool offer(const std::string& service, const std::string& address, std::string* out);
    // Connects to a plain STP peer on 127.0.0.1 at the address ("PORT" or
    // "127.0.0.1:PORT"); -1 with *out set on failure.
    int connectPeer(const std::string& verb, const std::string& address, std::string* out);
    void replyAccepted(Conn* requester, const Link& link);
    void finishCommand(bool ok, const std::string& out);
    Conn* target(std::vector<std::string>* words, std::string* out);
    void unpublish();

    void say(const std::string& line);

    RouterOptions options_;
    Output output_;
    int listenFd_ = -1;
    int32_t port_ = -1;
    std::string zoneFile_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;

    // Router thread only.
    std::map<int32_t, std::unique_ptr<Conn>> conns_;
    std::vector<Link> links_;
    std::vector<Service> services_;
    std::map<int32_t, int32_t> rnOwner_;
    std::map<std::string, std::string> environment_;
    // Every message received from a plug-in, for wait-message; taken once
    // a wait has counted it.
    struct Heard {
        int32_t plugin;
        std::string name;
        bool taken;
    };
    std::vector<Heard> heard_;
    int32_t nextId_ = 1;
    int32_t nextRN_ = 0x100;
    std::unique_ptr<Pending> pending_;
    std::deque<std::shared_ptr<Posted>> queue_;
    std::shared_ptr<Posted> current_;
    bool quit_ = false;
    std::atomic<bool> stopping_{false};

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Posted>> posted_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// The command summary that --help and the help command print.
const char* router_sim_help();

// Splits a command line into words: blanks separate, double quotes group
// (with \" and \\ inside); false with a reason for an unclosed quote.
bool router_split_words(const std::string& line, std::vector<std::string>* words, std::string* error);

// Makes SIGINT, SIGTERM and SIGHUP remove the zone file that this process
// published (if it still names this process) before they end it, as a
// normal end does. For the router-sim program only: it changes the whole
// process. 0 or -1.
int router_remove_zone_file_on_end_signals();
