// Start and stop: the choice of the wheel CPUs, the failure paths of start and the complete
// release at stop.
#include <algorithm>
#include <cerrno>

#include "engine/tx/tx_wheel.h"
#include "engine_fixture.h"
#include "platform/net.h"
#include "platform/timer.h"

namespace lumo::test {
namespace {

// Starts and stops the engine in simulated worlds and checks which wheels, VRFs and resources
// exist afterwards. A table of command lines, CPU counts and masks feeds one parameterized test,
// which expects wheels on exactly the chosen CPUs. The other tests call boot first, then create
// namespaces or arm a failure, then call start; boot resets the world, so anything prepared
// earlier would be lost. After a failed start or a stop, one shared check looks for leftover
// timers, wheels, VRFs, sockets and allocations.
constexpr const char *PLAIN_CMDLINE = "BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro quiet";

struct wheel_case {
    // Becomes the suffix of the test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    std::string cmdline;
    int online;
    // Bit n asks for a wheel on CPU n: 0x38 has bits 3, 4 and 5 set.
    unsigned wheel_cpus;
    std::vector<int> cpus;  // CPUs that get a wheel
    // Not always the number of online CPUs. With isolcpus=4 and eight online it is 4, so the
    // wheels on CPUs 1 and 2 are backed up by CPUs 2 and 3.
    int cpu_count;          // places each wheel's backup CPU
};

// Without isolcpus, the mask counts only when more than two CPUs are online, and bits for CPUs
// that are not online are dropped: 0x38 on three CPUs gives no wheel, yet start succeeds. With
// isolcpus, the mask plays no part and the option's value picks the row, where 10 and 1-3 give the
// same result as 1. The option may stand anywhere on the command line.
std::vector<wheel_case> wheel_cases() {
    const std::string plain = PLAIN_CMDLINE;
    return {
        {"EightCpusDefaultMask", plain, 8, 0x38, {3, 4, 5}, 8},
        {"ThreeCpusDefaultMask", plain, 3, 0x38, {}, 3},
        {"FourCpusDefaultMask", plain, 4, 0x38, {3}, 4},
        {"OneCpuIgnoresMask", plain, 1, 0x38, {0}, 1},
        {"TwoCpusIgnoreMask", plain, 2, 0xFF, {0}, 2},
        {"Isolcpus1", plain + " isolcpus=1", 8, 0x38, {0}, 1},
        {"Isolcpus10MatchesFirstRow", plain + " isolcpus=10", 8, 0x38, {0}, 1},
        {"Isolcpus1To3MatchesFirstRow", "isolcpus=1-3 " + plain, 8, 0x38, {0}, 1},
        {"Isolcpus2To5", plain + " isolcpus=2-5", 8, 0x38, {1}, 2},
        {"Isolcpus3", plain + " isolcpus=3", 8, 0x38, {1}, 2},
        {"Isolcpus4TwoOnline", plain + " isolcpus=4", 2, 0x38, {0}, 1},
        {"Isolcpus4EightOnline", plain + " isolcpus=4", 8, 0x38, {1, 2}, 4},
        {"Isolcpus7EightOnline", plain + " isolcpus=7", 8, 0x38, {1, 2}, 4},
        {"IsolcpusWithoutValue", plain + " isolcpus", 3, 0x38, {0}, 1},
        {"MaskHighBitsIgnored", plain, 8, 0x10000, {}, 8},
        {"MaskLowBitsUsed", plain, 8, 0x10003, {0, 1}, 8},
        {"MaskBoundedByOnline", plain, 4, 0xFF, {0, 1, 2, 3}, 4},
    };
}

class wheel_choice_test : public engine_test, public ::testing::WithParamInterface<wheel_case> {};

TEST_P(wheel_choice_test, AllocatesOneWheelPerChosenCpu) {
    const wheel_case &c = GetParam();
    sim::config cfg;
    cfg.cmdline = c.cmdline;
    cfg.online_cpus = c.online;
    // Booting happens here and not in SetUp because the command line and CPU count must be in
    // place before the engine starts.
    boot_and_start(cfg, c.wheel_cpus);

    EXPECT_EQ(num_tx_wheels, static_cast<int>(c.cpus.size()));
    // Walks every slot, not just the expected ones, so a wheel on a CPU that was not chosen fails
    // too.
    for (int i = 0; i < LUMO_MAX_WHEELS; ++i) {
        const bool expected = std::find(c.cpus.begin(), c.cpus.end(), i) != c.cpus.end();
        ASSERT_EQ(wheels[i] != nullptr, expected) << "slot " << i;
        if (expected) {
            // The backup is the next CPU, wrapping at cpu_count: CPU 3 of 4 is backed up by (3 +
            // 1) % 4 = 0.
            EXPECT_EQ(wheels[i]->backup_cpu, (i + 1) % c.cpu_count) << "slot " << i;
            EXPECT_TRUE(sim::has_log("lumo: allocate_wheel: allocating wheel for cpu " +
                                     std::to_string(i)));
        }
    }
    EXPECT_EQ(sim::count_logs("allocating wheel for cpu"), c.cpus.size());
    // Each wheel turns on its own CPU.
    sim::advance(300);
    for (int cpu : c.cpus) {
        // A timer still pending after 300 ticks has been armed again since start.
        EXPECT_TRUE(plat::timer_pending(&wheels[cpu]->timer)) << "cpu " << cpu;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, wheel_choice_test, ::testing::ValuesIn(wheel_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

class module_test : public engine_test {
  protected:
    // Nothing of a stopped engine runs or waits: no timer on any CPU, no socket, no VRF.
    void expect_nothing_left(const std::vector<plat::net *> &namespaces) {
        for (int cpu = 0; cpu < 8; ++cpu) {
            EXPECT_EQ(sim::pending_timers(cpu), 0u) << "cpu " << cpu;
        }
        for (int i = 0; i < LUMO_MAX_WHEELS; ++i) {
            EXPECT_EQ(wheels[i], nullptr);
        }
        EXPECT_EQ(num_tx_wheels, 0);
        EXPECT_EQ(lumo_vrf_count(), 0u);
        for (plat::net *ns : namespaces) {
            EXPECT_EQ(sim::net_socket_refs(ns), 0u);
            // 3784 is the UDP port of single-hop BFD control packets; it must be free again.
            EXPECT_FALSE(sim::port_bound(ns, 3784));
        }
        sim::clear_logs();
        // With the log emptied first, any line written during these 1000 ticks comes from
        // something that survived the stop. The front() call in the message runs only on failure,
        // when the log is not empty.
        sim::advance(1000);
        EXPECT_TRUE(sim::logs().empty()) << sim::logs().front().text;
        expect_clean();
    }
};

TEST_F(module_test, FailedWheelAllocationStopsTheWheelsAlreadyStarted) {
    // Three wheels (CPUs 3, 4, 5); the n-th allocation of start is the n-th wheel.
    for (uint64_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE("failing wheel " + std::to_string(n));
        // A fresh world for each round also takes a new allocation baseline, so one round's result
        // cannot hide in the next.
        boot();
        sim::fail_alloc_nth(n);
        EXPECT_EQ(start(), -ENOMEM);
        // The wheels started before the failing one are freed: none for n = 1, two for n = 3.
        EXPECT_EQ(sim::count_logs("lumo Netlink: Calling free_wheel on the tx wheel of CPU"),
                  n - 1);
        EXPECT_TRUE(sim::has_log("lumo Netlink: Unable to allocate tx wheels"));
        expect_nothing_left({sim::init_net()});
    }
}

TEST_F(module_test, FailedNotifierRegistrationReleasesTheWheels) {
    boot();
    sim::fail_notifier_register(-EBUSY);
    EXPECT_EQ(start(), -EBUSY);
    EXPECT_TRUE(sim::has_log("lumo Netlink: Error registering netdev notifier"));
    expect_nothing_left({sim::init_net()});
}

TEST_F(module_test, FailedThreadCreationReleasesTheVrfs) {
    boot();
    // Made before start, so two VRFs exist by the time the thread fails and both must be released.
    plat::net *ns = sim::create_net();
    sim::fail_kthread_create(-EAGAIN);
    EXPECT_EQ(start(), -EAGAIN);
    EXPECT_TRUE(sim::has_log("lumo Netlink: Error starting lumo_vrf_cleanup task"));
    expect_nothing_left({sim::init_net(), ns});
}

TEST_F(module_test, StartCreatesOneVrfPerExistingNamespace) {
    boot();
    plat::net *a = sim::create_net();
    plat::net *b = sim::create_net();
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(lumo_vrf_count(), 3u);
    for (plat::net *ns : {sim::init_net(), a, b}) {
        lumo_vrf *vrf = find_vrf(ns);
        ASSERT_NE(vrf, nullptr);
        // Each successful lookup holds a reference; it has to be returned for the VRF to be freed
        // at stop.
        lumo_netlink_put_vrf(vrf);
    }
    // Replayed in creation order: the initial namespace's VRF is the oldest, the default.
    lumo_vrf *def = lumo_get_default_vrf();
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->net, sim::init_net());
    lumo_netlink_put_vrf(def);
}

TEST_F(module_test, StopReleasesEverything) {
    boot();
    plat::net *a = sim::create_net();
    ASSERT_EQ(start(), 0);
    // One namespace predates the engine and one is created while it runs, so stop has to release
    // VRFs made both ways.
    plat::net *b = sim::create_net();
    sim::agent *agent = sim::connect(b);
    ASSERT_NE(agent, nullptr);
    sim::advance(600);  // wheels turning, cleanup thread polling
    stop();
    // Removing the notifier replays the unregistration of every namespace under its VRF.
    EXPECT_EQ(sim::count_logs("Found Vrf"), 3u);
    expect_nothing_left({sim::init_net(), a, b});
}

TEST_F(module_test, StatusDescribesTheEngine) {
    boot_and_start();
    lumo_status_record st{};
    lumo_fill_status(sim::init_net(), &st);
    EXPECT_EQ(st.version, LUMO_PROTOCOL_VERSION);
    EXPECT_EQ(st.hz, 250u);
    EXPECT_EQ(st.shmem_stats_enabled, 0u);
    EXPECT_EQ(st.wheel_cpus, 0x38u);
    EXPECT_EQ(st.wheel_mask, 0x38u);
    // One wheel for each of the three bits set in 0x38, all within the eight online CPUs.
    EXPECT_EQ(st.num_tx_wheels, 3u);
    EXPECT_EQ(st.online_cpus, 8u);
    EXPECT_EQ(st.namespace_id, plat::net_id(sim::init_net()));
    EXPECT_EQ(st.vrf_present, 1u);
    EXPECT_EQ(st.num_vrfs, 1u);
}

}  // namespace
}  // namespace lumo::test
