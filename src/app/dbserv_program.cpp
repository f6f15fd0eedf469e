#include "dbserv_program.h"

#include <cstdio>
#include <cstring>

#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/requests/dbreq_server.h"
#include "dbserv/runctl/run_control.h"
#include "dbserv/runctl/run_control_commands.h"
#include "dbserv/script/script_glue.h"
#include "dbserv/trace/TraceServ_DBServ.h"
#include "dbserv_wiring.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "shared/gen_init.h"
#include "shared/genout.h"
#include "shared/os/os_proc.h"
#include "shared/stp_transport/STPTransport.h"
#include "tcserv/hostlink/DBServ_ServiceFactory.h"
#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hostlink/tcs_dbmain2.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hostlink/tcs_server_init.h"
#include "tcserv/hostlink/tcs_server_shared.h"

namespace {

// The old server protocol put an option where the program's path stands.
bool is_old_server_protocol(int argc, char** argv) { return argc > 0 && argv[0] && argv[0][0] == '-'; }

// An end of start-up before the host link runs: the server object goes.
int abandon_startup(int exit_code) {
    delete g_dbserv;
    g_dbserv = nullptr;
    return exit_code;
}

// Keeps the words from index first on (none when there are fewer).
void keep_words(int argc, char** argv, int first) {
    g_kept_argc = argc > first ? argc - first : 0;
    g_kept_argv = argv + (argc > first ? first : argc);
}

// The request layer's hardware reset as the link's hook: the status out
// is the process's status after the reset.
dbreq_result hardware_reset_hook(uint32_t pid, uint32_t action, uint32_t, uint32_t* status) {
    const dbreq_result answer = DB_HardwareReset(pid, static_cast<int32_t>(action));
    if (status) *status = answer == dbreq_result::success ? (action == 1 ? StatRunning : StatHalted) : StatFailure;
    return answer;
}

// The request layer's status check as the poller's.
int32_t check_status_hook(uint32_t pid, TCS_XTRA_DATA* data) {
    dbreq_status_data words{};
    const int32_t status = CheckStatus(pid, words);
    if (data) std::memcpy(data, words, sizeof(*data));
    return status;
}

// The router's order to shut down ends the main loop; the program then
// shuts down in order (the target daemon and the front end are told).
void end_main_loop() {
    if (tcs_host_link) tcs_host_link->endMainLoop();
}

// The router client takes its own words off the command line in both
// modes; it connects at once only when launched by a router or when a
// service is offered.
void start_router_client(int* argc, char** argv) {
    ServiceRouter_Proxy::setShutdownNowHook(end_main_loop);
    ServiceRouter_Proxy::startupGlobalProxy(false, argc, argv, nullptr, false, nullptr, false, true);
}

TCS_HostLink* make_live_link(const char* host, int32_t port) { return new TCS_dbmain2(host, port); }

// What follows the usage line: the two forms of the command, where the
// options go and the model daemon's address. Standard output.
void print_usage_details() {
    std::fputs("  dbserv HOST PORT [options] [MODELD_HOST:MODELD_PORT]\n"
               "      direct mode: connects to a front end waiting at HOST:PORT\n"
               "  dbserv -connect_servicerouter ROUTER_PORT [options] [MODELD_HOST:MODELD_PORT]\n"
               "      service mode: offers its service through the service router at 127.0.0.1:ROUTER_PORT\n"
               "The options come after the host and port (for example -setup FILE, -log, -nosyscalls, -v;\n"
               "-X67 runs several cores as one target, -X52 then serves the program's system calls).\n"
               "The last word is the model daemon's address (localhost:10000 when left out).\n"
               "More in " DBS_README_PATH "\n",
               stdout);
    std::fflush(stdout);
}

bool asks_for_help(int argc, char** argv) {
    return argc == 2 && argv[1] && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
}

// The host link's request hooks that the server and its request layer
// answer, and the link's calls into the server.
void install_request_hooks() {
    InstallServerRequestHooks();
    dbhook_HardwareReset = hardware_reset_hook;
    tcs_check_status_request = check_status_hook;
    tcs_poll_server_hook = PollServer;
}

// Why the link to the front end ended: the front end closed it, or the
// transport failed (its status text, static).
struct link_loss {
    bool closed = false;
    const char* text = "";
};

link_loss why_link_ended(TCS_HostLink* link) {
    // A service link ends so when its front end's connection closed at
    // the router, or when the router's own link failed.
    if (link->isServiceMode()) {
        return link->lostWithRouter() ? link_loss{false, "the connection to KORVA closed"} : link_loss{true, ""};
    }
    STPTransport* transport = link->getTransport();
    if (!transport) return {};
    const STPStatus* status = transport->getStatus();
    return {status->code == STP_ERR_CLOSED, status->message ? status->message : ""};
}

}  // namespace

int dbserv_main(int argc, char** argv, dbserv_factory create_server) {
    gen_init(&argc, argv, 0, 2);
    if (asks_for_help(argc, argv)) {
        std::printf("Usage: %s host port\n", argv[0]);
        print_usage_details();
        return 0;
    }
    // Blocks read for the front end are allocated and freed per request.
    os_keep_freed_memory();
    // The server core reaches the link, the request layer and the trace
    // service through the ports the wiring installs, and the script
    // commands and program loaders reach the request layer through its
    // services, from the first registration on; they live as long as the
    // program.
    static dbserv_wiring wiring;
    wiring.install();
    // The run control observes the server core from before the server
    // exists to its end.
    RunControlInit();
    char* program_path = argc > 0 ? argv[0] : nullptr;
    gen_message_hook = dbserv_print_severity;
    gen_assert_message_hook = dbserv_print_severity;
    const bool service_mode = ServiceRouter_Proxy::hasServiceRouterConnectOption(argc, argv);
    if (!service_mode && is_old_server_protocol(argc, argv)) {
        gen_fatal(1, "Old server protocol no longer supported.");
    }

    g_dbserv = create_server();
    if (!g_dbserv) return 1;
    RegisterServerOptions();
    RegisterFurtherServerOptions();
    register_run_control_commands();
    install_request_hooks();
    if (RegisterServerParts(argc, argv) != dberr_none) return abandon_startup(1);
    const dberr answer = g_dbserv->run_standalone(argc, argv, &g_kept_argc, &g_kept_argv);
    if (answer != dberr_not_supported && answer != dberr_bad_arg) return abandon_startup(answer == dberr_none ? 0 : 1);

    DBServ_ServiceFactory* factory = nullptr;
    if (service_mode) {
        auto* link = new TCS_dbmain2(TCS_HostLink::ServiceModeTag{});
        tcs_host_link = link;
        link->setPollCoreZero(false);
        parse_db_servicename(&argc, argv);
        factory = make_service_factory(program_path, link);
        start_router_client(&argc, argv);
        keep_words(argc, argv, 1);
        if (link->setupServiceLink(ServiceRouter_Proxy::global())) gen_fatal(1, "Could not connect to KORVA");
    } else {
        TCS_HostLink* link = nullptr;
        if (argc < 1 || tcs_create_direct_link(program_path, argc - 1, argv + 1, &link, make_live_link) != 0) {
            // The link printed the usage line: too few words.
            print_usage_details();
            return abandon_startup(1);
        }
        tcs_host_link = link;
        start_router_client(&argc, argv);
        keep_words(argc, argv, 3);
    }

    const int32_t link_end = tcs_host_link->run(true);
    // The program ends with the main loop: nothing is announced any more.
    tcs_announced_ids.clear();
    const link_loss loss = link_end == 0 ? link_loss{} : why_link_ended(tcs_host_link);

    TraceServ_Shutdown();
    delete factory;
    dbserv_stop_watching_connection_death();
    ShutdownServer();
    tcs_host_link->release();
    tcs_host_link = nullptr;
    if (link_end == 0) return 0;
    // The link's own warning went to the standard output; the terminal's
    // last word says why the server ends.
    if (loss.closed) {
        gen_message_code(GEN_MSG_FATAL, "the front end closed the connection\n");
    } else {
        gen_message_code(GEN_MSG_FATAL, "the link to the front end failed: %s\n", loss.text);
    }
    return 1;
}
