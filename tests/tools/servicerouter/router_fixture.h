// A router-sim running in-process on a thread of its own for one test,
// listening on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "router_sim.h"

class RunningRouter : public ::testing::Test {
protected:
    void SetUp() override {
        router = std::make_unique<RouterSim>(RouterOptions{}, nullptr);
        port = router->listen();
        ASSERT_GT(port, 0);
        router->start();
    }
    void TearDown() override { router->stop(); }

    std::unique_ptr<RouterSim> router;
    int32_t port = -1;
};
