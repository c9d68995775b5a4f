// Hardware preparation and release of a USB device: what a start sets up and in which order,
// the per-device settings, the failures that end a start (swept over every framework call),
// stop and restart, and surprise removal.
#include <set>
#include <string>
#include <vector>

#include "cdc_start_fixture.h"
#include "platform/platform.h"

namespace {

using cdc_test::acm_config;
using cdc_test::Bytes;
using cdc_test::make_device;
using cdc_test::ptr_text;
using cdc_test::StartTest;
using cdc_test::unusable_config;
using cdc_test::vendor_config;

const std::string kPrepare = "usb_evt_device_prepare_hardware: ";
const std::string kRelease = "usb_evt_device_release_hardware: ";

class PrepareTest : public StartTest {};

TEST_F(PrepareTest, AcmStartRunsEveryStepInOrderAndPlugsOneChild) {
    load_driver(2);
    size_t m = mark();
    platform::DevNode* node = plug_and_start(make_device(acm_config()));
    ASSERT_EQ(node->start_status, STATUS_SUCCESS);
    DEVICE_CONTEXT* c = ctx(node);
    WDFDEVICE device = node->device->wdf();

    EXPECT_TRUE(
        in_order(lines_since(m),
                 {kPrepare + "entered, drv_ctx.control_device_used 0\n",
                  "device: high speed 4, self powered 0, remote wake 0\n", kPrepare + "init\n",
                  "usb_is_vista: version is 6\n", kPrepare + "done, 0\n",
                  "usb_evt_device_d0_entry: coming from WdfPowerDeviceD3Final, device " +
                      ptr_text(device) + ", control_device_used 0\n",
                  "usb_evt_device_d0_entry: done, 0\n"}))
        << testing::PrintToString(lines_since(m));

    EXPECT_NE(c->usb_target, nullptr);
    EXPECT_EQ(c->usb_id_record.usb_device, device);
    EXPECT_EQ(cdc_test::narrow(c->usb_id_record.hwid), "VID_1234&PID_5678");
    EXPECT_EQ(c->data_pipe_type, static_cast<ULONG>(WdfUsbPipeTypeBulk));
    EXPECT_FALSE(c->cdc_override_configuration);
    EXPECT_EQ(c->function_count, 1u);
    EXPECT_EQ(c->zlp_enabled, 1u);
    EXPECT_FALSE(c->ext_ctrl_enabled);
    EXPECT_EQ(c->idle_timeout, 0u);
    EXPECT_EQ(c->in_low_power, 0);
    EXPECT_EQ(c->notify_ref_count, 0);
    EXPECT_EQ(c->enable_count, 0);
    EXPECT_EQ(c->control_busy, 0);
    EXPECT_EQ(c->clear_in_progress, 0);
    for (const req_manager* pool : {&c->req_in, &c->req_out}) {
        EXPECT_NE(pool->free_requests, nullptr);
        EXPECT_NE(pool->busy_requests, nullptr);
        EXPECT_NE(pool->pool_lock, nullptr);
        EXPECT_EQ(WdfCollectionGetCount(pool->free_requests), 0u);
    }
    EXPECT_NE(c->notify_lock, nullptr);
    // The notification request: a 16-byte buffer on the notification pipe.
    ASSERT_NE(c->pipe_comm_notify, nullptr);
    ASSERT_NE(c->notify_request, nullptr);
    EXPECT_EQ(c->notify_request_rec, WdfMemoryGetBuffer(c->notify_request, nullptr));
    size_t size = 0;
    WdfMemoryGetBuffer(c->notify_request_rec->memory, &size);
    EXPECT_EQ(size, 16u);

    // The function's child, created from its description.
    std::vector<platform::DevNode*> kids = children(node);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(child_ctx(kids[0])->usb_device, device);
}

TEST_F(PrepareTest, FunctionWithoutNotificationPipeGetsNoNotificationRequest) {
    load_driver(2);
    platform::DevNode* node = plug_and_start(make_device(vendor_config()));
    ASSERT_EQ(node->start_status, STATUS_SUCCESS);
    EXPECT_EQ(ctx(node)->pipe_comm_notify, nullptr);
    EXPECT_EQ(ctx(node)->notify_request, nullptr);
    EXPECT_EQ(pnp().stop_node(node), STATUS_SUCCESS);
    EXPECT_EQ(ctx(node)->notify_request, nullptr);
}

struct SettingCase {
    const char* label;
    std::vector<std::pair<std::string, uint32_t>> values;
    ULONG zlp;
    BOOLEAN ext_ctrl;
    size_t children;
};

class SettingsTest : public StartTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingsTest, DeviceValuesAreReadAtEveryStart) {
    const SettingCase& s = GetParam();
    load_driver(2);
    platform::DevNode* node = plug(make_device(acm_config()));
    for (const auto& [name, value] : s.values)
        set_device_dword(node, name, value);
    ASSERT_EQ(pnp().start_node(node), STATUS_SUCCESS);
    EXPECT_EQ(ctx(node)->zlp_enabled, s.zlp);
    EXPECT_EQ(ctx(node)->ext_ctrl_enabled, s.ext_ctrl);
    EXPECT_EQ(children(node).size(), s.children);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsTest,
    ::testing::Values(SettingCase{"NoValues", {}, 1, FALSE, 1},
                      SettingCase{"ZlpOff", {{"EnableZLP", 0}}, 0, FALSE, 1},
                      SettingCase{"ZlpOn", {{"EnableZLP", 1}}, 1, FALSE, 1},
                      SettingCase{"ExtraControlOff", {{"ExtraControlEnabled", 0}}, 1, FALSE, 1},
                      SettingCase{"ExtraControlTwo", {{"ExtraControlEnabled", 2}}, 1, TRUE, 2}),
    [](const ::testing::TestParamInfo<SettingCase>& info) { return info.param.label; });

TEST_F(PrepareTest, ClassTypeOutsideTheTableFailsWithoutTheOverride) {
    load_driver(2);
    platform::DevNode* node = plug(make_device(acm_config()));
    set_device_dword(node, "DeviceClassType", 7);
    size_t m = mark();
    EXPECT_EQ(pnp().start_node(node), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(logged("Use registry override\n"));
    EXPECT_FALSE(in_order(lines_since(m), {kPrepare + "init\n"}));
}

TEST_F(PrepareTest, UnusableDescriptorsGoToTheOverrideWhoseFailureEndsTheStart) {
    load_driver(3);
    size_t m = mark();
    // No layout values on the device's key: the override refuses, and nothing else is tried.
    platform::DevNode* node = plug_and_start(make_device(unusable_config()));
    EXPECT_EQ(node->start_status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(in_order(log_since(m), {"Use registry override\n",
                                        "kx_registry_rw_ulong: reading parameter Configuration "
                                        "ended with c0000034 (probably doesn't exist)\n"}))
        << testing::PrintToString(log_since(m));
    EXPECT_FALSE(logged(kPrepare + "init\n"));
}

TEST_F(PrepareTest, UsbTargetFailureDumpsTheDeviceProperties) {
    load_driver(2);
    platform::DevNode* node = plug(make_device(acm_config()));
    platform::fault_inject("WdfUsbTargetDeviceCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    size_t m = mark();
    EXPECT_EQ(pnp().start_node(node), STATUS_INSUFFICIENT_RESOURCES);
    platform::faults_clear();
    std::vector<std::string> lines = lines_since(m);
    EXPECT_TRUE(in_order(lines, {kPrepare + "WdfUsbTargetDeviceCreate failed c000009a\n",
                                 kPrepare + "Bad USB device descriptor and/or the first USB "
                                            "configuration descriptor\n",
                                 "    hardware id: USB\\VID_1234&PID_5678&REV_0100\n"}))
        << testing::PrintToString(lines);
}

class DeviceInformationLevelTest : public StartTest,
                                   public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DeviceInformationLevelTest, FailureIsReportedAtLevelTwoOnly) {
    uint32_t level = GetParam();
    load_driver(level);
    platform::DevNode* node = plug(make_device(acm_config()));
    platform::fault_inject("WdfUsbTargetDeviceRetrieveInformation", 1,
                           STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pnp().start_node(node), STATUS_INSUFFICIENT_RESOURCES);
    platform::faults_clear();
    EXPECT_EQ(logged(kPrepare + "failed getting device info c000009a\n"), level >= 2);
}

INSTANTIATE_TEST_SUITE_P(Levels, DeviceInformationLevelTest, ::testing::Values(1u, 2u));

TEST_F(PrepareTest, NotificationRequestFailureFailsTheStart) {
    load_driver(2);
    platform::DevNode* node = plug(make_device(acm_config()));
    // The start's only request is the notification request's.
    platform::fault_inject("WdfRequestCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pnp().start_node(node), STATUS_INSUFFICIENT_RESOURCES);
    platform::faults_clear();
    EXPECT_TRUE(logged("usb_request_allocate: WdfRequestCreate failed, status c000009a\n"));
    EXPECT_TRUE(logged("pipe_comm_notify_request_allocate: failed to allocate usb request memory "
                       "for pipe_comm_notify, status c000009a\n"));
}

// Every framework call a plug and start makes, failed in turn: the start fails with the status
// injected (or the override's, where discovery turns a failure into "no usable function"), or
// goes on where the failure only means "value absent" or concerns a child; nothing crashes,
// nothing is left alive, and the verifier sees nothing.
struct SweepCase {
    const char* label;
    Bytes (*config)(uint8_t attributes);
    uint8_t attributes;
    std::vector<std::pair<std::string, uint32_t>> values;
    std::vector<const char*> must_hit; // calls of this start's own steps
};

class StartSweepTest : public StartTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(StartSweepTest, EveryFailedCallOfAStartEndsCleanly) {
    const SweepCase& sweep = GetParam();
    const NTSTATUS injected = STATUS_INSUFFICIENT_RESOURCES;
    // Calls whose failure before the end of the preparation the start passes on unchanged.
    const std::set<std::string> fatal = {"WdfUsbTargetDeviceCreate",
                                         "WdfStringCreate",
                                         "WdfDeviceRetrieveDeviceInterfaceString",
                                         "WdfUsbTargetDeviceRetrieveInformation",
                                         "WdfCollectionCreate",
                                         "WdfSpinLockCreate",
                                         "WdfRequestCreate",
                                         "WdfDeviceCreate",
                                         "WdfDeviceCreateDeviceInterface",
                                         "WdfFdoInitQueryProperty"};
    load_driver(2);
    // The device's registry values, on the key its node gets at every plug.
    {
        platform::DevNode* node = plug(make_device(sweep.config(sweep.attributes)));
        for (const auto& [name, value] : sweep.values)
            set_device_dword(node, name, value);
        platform::unplug_usb_device("1-1");
    }
    const size_t baseline = platform::live_object_count();
    std::set<std::string> hit;
    bool succeeded = false;
    for (uint64_t n = 1; n < 500 && !succeeded; ++n) {
        SCOPED_TRACE(n);
        platform::log_clear();
        platform::faults_clear();
        platform::fault_inject("*", n, injected);
        platform::UsbPlugResult plugged =
            platform::plug_usb_device(make_device(sweep.config(sweep.attributes)),
                                      {.port = "1-1", .speed = usbsim::Speed::High});
        ASSERT_TRUE(plugged.error.empty()) << plugged.error;
        platform::DevNode* node = plugged.nodes.at(0);
        NTSTATUS status = node->add_status;
        if (NT_SUCCESS(status))
            status = pnp().start_node(node);
        std::vector<std::string> trace = platform::fault_trace();
        platform::faults_clear();

        const std::string api = trace.size() >= n ? trace[n - 1] : std::string();
        const bool prepared = logged(kPrepare + "done, 0\n");
        const bool overridden = logged("Use registry override\n");
        if (api.empty()) {
            // The fault was never reached: the whole start ran.
            EXPECT_EQ(status, STATUS_SUCCESS);
            succeeded = true;
        } else {
            hit.insert(api);
            if (!NT_SUCCESS(status)) {
                // These devices' keys hold no layout: the override refuses for want of one.
                EXPECT_TRUE(status == injected ||
                            (overridden && status == STATUS_INVALID_PARAMETER))
                    << api << " 0x" << std::hex << status;
            }
            // A preparation cut short always fails the start.
            if (!prepared) {
                EXPECT_FALSE(NT_SUCCESS(status)) << api;
            }
            if (!prepared && !overridden && fatal.count(api) != 0) {
                EXPECT_EQ(status, injected) << api;
            }
        }
        EXPECT_TRUE(platform::verifier_violations().empty())
            << api << ": " << platform::format_violations(platform::verifier_violations());
        platform::verifier_clear();

        platform::unplug_usb_device("1-1");
        EXPECT_EQ(platform::live_object_count(), baseline) << api << " left objects alive";
    }
    EXPECT_TRUE(succeeded);
    // The sweep went through the calls this start makes itself.
    for (const char* api : sweep.must_hit)
        EXPECT_EQ(hit.count(api), 1u) << api;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, StartSweepTest,
    ::testing::Values(
        SweepCase{"Acm",
                  acm_config,
                  cdc_test::kBusPowered,
                  {},
                  {"WdfUsbTargetDeviceCreate", "WdfUsbTargetDeviceRetrieveInformation",
                   "WdfCollectionCreate", "WdfSpinLockCreate", "WdfRequestCreate",
                   "WdfMemoryCreate", "WdfChildListAddOrUpdateChildDescriptionAsPresent",
                   "WdfDeviceAddQueryInterface"}},
        SweepCase{"AcmRemoteWakeWithExtraControl",
                  acm_config,
                  cdc_test::kRemoteWake,
                  {{"IdleTimeout", 10}, {"ExtraControlEnabled", 1}, {"EnableZLP", 0}},
                  {"WdfDeviceAssignS0IdleSettings", "WdfDeviceAssignSxWakeSettings",
                   "WdfRequestCreate", "WdfChildListAddOrUpdateChildDescriptionAsPresent"}},
        SweepCase{"VendorWithoutNotification",
                  vendor_config,
                  cdc_test::kBusPowered,
                  {},
                  {"WdfUsbTargetDeviceCreate", "WdfCollectionCreate", "WdfSpinLockCreate"}}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return info.param.label; });

// ---- Release, stop and restart, surprise removal --------------------------------------------

TEST_F(PrepareTest, StopReportsTheChildrenMissingAndFreesTheNotificationRequest) {
    load_driver(2);
    platform::DevNode* node = plug_and_start(make_device(acm_config()));
    ASSERT_EQ(node->start_status, STATUS_SUCCESS);
    ASSERT_EQ(children(node).size(), 1u);
    size_t m = mark();
    EXPECT_EQ(pnp().stop_node(node), STATUS_SUCCESS);
    EXPECT_TRUE(in_order(lines_since(m),
                         {"usb_evt_device_d0_exit: moving to WdfPowerDeviceD3Final, device " +
                              ptr_text(node->device->wdf()) + ", control_device_used 0\n",
                          kRelease + "entered, drv_ctx.control_device_used 0\n"}));
    EXPECT_EQ(ctx(node)->notify_request, nullptr);
    EXPECT_TRUE(children(node).empty());
    EXPECT_EQ(ctx(node)->in_low_power, 1);
}

TEST_F(PrepareTest, RestartCreatesASecondUsbTargetAndReportsTheChildAgain) {
    load_driver(2);
    platform::DevNode* node = plug_and_start(make_device(acm_config()));
    ASSERT_EQ(node->start_status, STATUS_SUCCESS);
    DEVICE_CONTEXT* c = ctx(node);
    WDFUSBDEVICE first_target = c->usb_target;
    WDFCOLLECTION first_free = c->req_in.free_requests;
    WDFSPINLOCK first_lock = c->notify_lock;
    ASSERT_EQ(children(node).size(), 1u);
    EXPECT_EQ(child_ctx(children(node)[0])->ui_number, 0u);

    ASSERT_EQ(pnp().stop_node(node), STATUS_SUCCESS);
    ASSERT_EQ(pnp().start_node(node), STATUS_SUCCESS);
    EXPECT_NE(c->usb_target, first_target);
    EXPECT_NE(c->req_in.free_requests, first_free);
    EXPECT_NE(c->notify_lock, first_lock);
    EXPECT_EQ(c->in_low_power, 0);
    ASSERT_EQ(children(node).size(), 1u);
    // A new function plugged: the counter moved on.
    EXPECT_EQ(child_ctx(children(node)[0])->ui_number, 1u);
    EXPECT_EQ(child_ctx(children(node)[0])->usb_device, node->device->wdf());
}

TEST_F(PrepareTest, SurpriseRemovalTakesTheChildrenAndReleasesEverything) {
    load_driver(2);
    const size_t baseline = platform::live_object_count();
    platform::DevNode* node = plug(make_device(acm_config()));
    set_device_dword(node, "ExtraControlEnabled", 1);
    ASSERT_EQ(pnp().start_node(node), STATUS_SUCCESS);
    std::vector<platform::DevNode*> kids = children(node);
    ASSERT_EQ(kids.size(), 2u);
    std::vector<uint64_t> ids = {node->id(), kids[0]->id(), kids[1]->id()};

    size_t m = mark();
    ASSERT_TRUE(platform::unplug_usb_device("1-1").empty());
    EXPECT_TRUE(in_order(lines_since(m), {kRelease + "entered, drv_ctx.control_device_used 0\n"}));
    EXPECT_EQ(node->state, platform::NodeState::Removed);
    for (uint64_t id : ids)
        EXPECT_EQ(platform::live_object_count_for_owner(id), 0u) << id;
    EXPECT_EQ(platform::live_object_count(), baseline);
}

} // namespace
