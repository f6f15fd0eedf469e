// Front ends on loopback behind the host link. KnownNamesLink knows the
// processor names a test gives it and records every name it is asked
// about. The server's known-name answers are cached, so each test starts
// with a fresh cache (ScopedPorts) and sets its names before the
// first question. Test thread only.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbserv_startup.h"
#include "fake_ports.h"
#include "protocols/dbserv1_link.h"

// A front end on loopback behind the host link: the server's messages to
// the front end reach the peer, whose handlers a test adds in
// addHandlers() before the two ends negotiate. Test thread only.
class FrontEndLink : public DBServ1Link {
protected:
    void SetUp() override {
        start(peerVocabulary());
        addHandlers();
        negotiateBoth();
        env.fake.endpoint = endpoint;
    }
    void TearDown() override {
        env.fake.endpoint = nullptr;
        DBServ1Link::TearDown();
    }
    virtual void addHandlers() {}

    ScopedPorts env;
};

class KnownNamesLink : public FrontEndLink {
protected:
    void addHandlers() override {
        peer->onMessage("IsTargetSupported", [this](StpPeerFields& f, StpPeerFields* reply) {
            std::string name = f.getString("whichName");
            std::lock_guard<std::mutex> lock(mutex_);
            reply->putInt8("result", known_.count(name) ? 1 : 0);
            asked_.push_back(name);
        });
    }
    void know(std::set<std::string> names) {
        std::lock_guard<std::mutex> lock(mutex_);
        known_ = std::move(names);
    }
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::set<std::string> known_;
    std::vector<std::string> asked_;
};
