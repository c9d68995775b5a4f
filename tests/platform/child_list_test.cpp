// The default child list with a fake bus driver that plugs descriptions from the test:
// plain-byte and callback comparison, STATUS_OBJECT_NAME_EXISTS, the stored copy handed to the
// create callback, retries of a failed creation, scans that report children missing, retrieval
// with a compare routine at DISPATCH_LEVEL, and the iteration rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/child_list.h"
#include "platform/device.h"
#include "platform/format.h"
#include "platform/function_driver.h"
#include "platform/platform.h"
#include "wdf.h"

namespace {

using platform::DevNode;
using platform::NodeState;
using platform::PnpManager;

struct Desc {
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header;
    ULONG id;
    ULONG group;
    ULONG payload;
    ULONG attempts; // written by the create callback into the framework's copy
};

Desc desc(ULONG id, ULONG group = 0, ULONG payload = 0) {
    Desc d{};
    d.header.IdentificationDescriptionSize = sizeof d;
    d.id = id;
    d.group = group;
    d.payload = payload;
    return d;
}

struct FakeList {
    bool compare_by_id = false;      // configure a list compare routine that looks at `id` only
    int failing_creates = 0;         // this many create callbacks fail first
    bool skip_device_create = false; // claim success without creating the device
    bool count_attempts = false;     // the create callback writes into the stored copy
    bool copy_routines = false;      // configure duplicate, copy and cleanup routines
    int duplicates = 0;
    int copies = 0;
    int cleanups = 0;
    std::vector<ULONG> attempts_seen; // the stored copy's `attempts` at each create
    std::vector<KIRQL> compare_irql;  // IRQL of each retrieval compare call
};
FakeList g_list;

UNICODE_STRING text(const char16_t* s) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return u;
}

BOOLEAN compare_ids(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER a,
                    PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER b) {
    return reinterpret_cast<Desc*>(a)->id == reinterpret_cast<Desc*>(b)->id;
}

// Retrieval compare: the template's group selects children.
BOOLEAN compare_groups(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER templ,
                       PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER child) {
    g_list.compare_irql.push_back(KeGetCurrentIrql());
    return reinterpret_cast<Desc*>(templ)->group == reinterpret_cast<Desc*>(child)->group;
}

NTSTATUS create(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER id,
                PWDFDEVICE_INIT init) {
    auto* d = reinterpret_cast<Desc*>(id);
    g_list.attempts_seen.push_back(d->attempts);
    if (g_list.count_attempts)
        ++d->attempts;
    if (g_list.failing_creates > 0) {
        --g_list.failing_creates;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (g_list.skip_device_create)
        return STATUS_SUCCESS;
    std::u16string instance =
        platform::utf8_to_utf16(std::to_string(d->id) + "_" + std::to_string(d->payload));
    UNICODE_STRING device_id = text(u"LISTBUS\\CHILD");
    UNICODE_STRING inst = text(instance.c_str());
    NTSTATUS status = WdfPdoInitAssignDeviceID(init, &device_id);
    if (NT_SUCCESS(status))
        status = WdfPdoInitAssignInstanceID(init, &inst);
    WDFDEVICE child = nullptr;
    if (NT_SUCCESS(status))
        status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &child);
    return status;
}

// The framework's own copy is made by the duplicate routine (it marks it, to be seen); copies
// handed back to the driver by the copy routine; stored copies freed by the cleanup routine.
NTSTATUS duplicate(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER source,
                   PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER dest) {
    ++g_list.duplicates;
    *reinterpret_cast<Desc*>(dest) = *reinterpret_cast<Desc*>(source);
    reinterpret_cast<Desc*>(dest)->payload += 1000;
    return STATUS_SUCCESS;
}
NTSTATUS copy(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER source,
              PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER dest) {
    ++g_list.copies;
    *reinterpret_cast<Desc*>(dest) = *reinterpret_cast<Desc*>(source);
    return STATUS_SUCCESS;
}
VOID cleanup(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER) {
    ++g_list.cleanups;
}

NTSTATUS add(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_CHILD_LIST_CONFIG config;
    WDF_CHILD_LIST_CONFIG_INIT(&config, sizeof(Desc), create);
    if (g_list.compare_by_id)
        config.EvtChildListIdentificationDescriptionCompare = compare_ids;
    if (g_list.copy_routines) {
        config.EvtChildListIdentificationDescriptionDuplicate = duplicate;
        config.EvtChildListIdentificationDescriptionCopy = copy;
        config.EvtChildListIdentificationDescriptionCleanup = cleanup;
    }
    WdfFdoInitSetDefaultChildListConfig(init, &config, WDF_NO_OBJECT_ATTRIBUTES);
    WDFDEVICE device = nullptr;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, add);
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

const LAB_DRIVER_IMAGE kImage = {entry, nullptr, "listbus"};

class ChildListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PnpManager::instance().reset();
        platform::reset_environment();
        g_list = FakeList{};
        platform::FunctionDriver any;
        any.name = "client";
        any.any = true;
        platform::function_drivers().add(any);
        ASSERT_EQ(PnpManager::instance().load_driver(kImage), STATUS_SUCCESS);
    }
    void TearDown() override {
        PnpManager::instance().unload_driver();
        EXPECT_EQ(platform::live_object_count(), 0u) << "framework objects left alive";
        EXPECT_TRUE(platform::verifier_violations().empty())
            << platform::format_violations(platform::verifier_violations());
        platform::verifier_clear();
    }

    // Starts the bus (its configuration as g_list says now).
    void start() {
        platform::NodeFacts facts;
        facts.enumerator = u"ROOT";
        facts.device_id = u"LISTBUS";
        facts.instance_segment = u"0000";
        bus_ = PnpManager::instance().plug_node(std::move(facts));
        ASSERT_EQ(bus_->state, NodeState::Started);
        list_ = WdfFdoGetDefaultChildList(bus_->device->wdf());
        ASSERT_NE(list_, nullptr);
    }
    NTSTATUS plug(Desc d) {
        NTSTATUS status =
            WdfChildListAddOrUpdateChildDescriptionAsPresent(list_, &d.header, nullptr);
        PnpManager::instance().drain();
        return status;
    }
    platform::ChildListObject& list() { return *bus_->device->child_list(); }
    std::vector<DevNode*> children() { return bus_->child_nodes(); }
    static std::vector<std::string> rules() {
        std::vector<std::string> r;
        for (const auto& v : platform::verifier_violations())
            r.push_back(v.rule);
        return r;
    }
    // Every device an iteration returns, with the retrieve info when given.
    std::vector<WDFDEVICE> iterate(PWDF_CHILD_RETRIEVE_INFO info = nullptr,
                                   ULONG flags = WdfRetrievePresentChildren,
                                   NTSTATUS* last = nullptr) {
        WDF_CHILD_LIST_ITERATOR it;
        WDF_CHILD_LIST_ITERATOR_INIT(&it, flags);
        WdfChildListBeginIteration(list_, &it);
        std::vector<WDFDEVICE> out;
        for (;;) {
            WDFDEVICE d = nullptr;
            NTSTATUS status = WdfChildListRetrieveNextDevice(list_, &it, &d, info);
            if (!NT_SUCCESS(status)) {
                EXPECT_EQ(d, nullptr);
                if (last)
                    *last = status;
                break;
            }
            out.push_back(d);
        }
        WdfChildListEndIteration(list_, &it);
        return out;
    }

    DevNode* bus_ = nullptr;
    WDFCHILDLIST list_ = nullptr;
};

TEST_F(ChildListTest, DescriptionsAreStoredCopiesComparedAsPlainBytes) {
    start();
    Desc a = desc(1, 0, 10);
    ASSERT_EQ(plug(a), STATUS_SUCCESS);
    // The driver's buffer is its own: changing it after the add changes nothing stored.
    a.payload = 99;
    EXPECT_EQ(list().entries().at(0).description[offsetof(Desc, payload)], 10);
    // Equal bytes: already present. One byte different: another child.
    EXPECT_EQ(plug(desc(1, 0, 10)), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(plug(desc(1, 0, 11)), STATUS_SUCCESS);
    ASSERT_EQ(children().size(), 2u);
    EXPECT_EQ(children()[0]->instance_path(), "LISTBUS\\CHILD\\1_10");
    EXPECT_EQ(children()[1]->instance_path(), "LISTBUS\\CHILD\\1_11");
}

TEST_F(ChildListTest, DeletingTheListIsRefusedAndTheListKeepsWorking) {
    start();
    ASSERT_EQ(plug(desc(1)), STATUS_SUCCESS);
    // The framework deletes a child list with its device, never the driver.
    WdfObjectDelete(list_);
    EXPECT_EQ(rules(), std::vector<std::string>{"object"});
    platform::verifier_clear();
    EXPECT_EQ(WdfFdoGetDefaultChildList(bus_->device->wdf()), list_);
    ASSERT_EQ(plug(desc(2)), STATUS_SUCCESS);
    EXPECT_EQ(children().size(), 2u);
}

TEST_F(ChildListTest, TheDriversCopyRoutinesMakeAndFreeTheFrameworksCopies) {
    g_list.copy_routines = true;
    start();
    EXPECT_EQ(WdfChildListGetDevice(list_), bus_->device->wdf());
    ASSERT_EQ(plug(desc(1, 4, 5)), STATUS_SUCCESS);
    EXPECT_EQ(g_list.duplicates, 1);
    EXPECT_EQ(list().entries().at(0).description[offsetof(Desc, payload)], (1005 & 0xff));
    Desc templ = desc(0, 4);
    WDF_CHILD_RETRIEVE_INFO info;
    WDF_CHILD_RETRIEVE_INFO_INIT(&info, &templ.header);
    info.EvtChildListIdentificationDescriptionCompare = compare_groups;
    EXPECT_EQ(iterate(&info).size(), 1u);
    EXPECT_EQ(g_list.copies, 1);
    EXPECT_EQ(templ.payload, 1005u);
    WdfChildListBeginScan(list_);
    WdfChildListEndScan(list_);
    PnpManager::instance().drain();
    EXPECT_EQ(g_list.cleanups, 1);
    EXPECT_TRUE(children().empty());
}

TEST_F(ChildListTest, AListCompareRoutineDecidesWhatIsEqual) {
    g_list.compare_by_id = true;
    start();
    ASSERT_EQ(plug(desc(1, 0, 10)), STATUS_SUCCESS);
    EXPECT_EQ(plug(desc(1, 0, 11)), STATUS_OBJECT_NAME_EXISTS);
    ASSERT_EQ(children().size(), 1u);
    // Missing goes by the same routine: another payload, same id, is this child.
    Desc other = desc(1, 0, 12);
    EXPECT_EQ(WdfChildListUpdateChildDescriptionAsMissing(list_, &other.header), STATUS_SUCCESS);
    PnpManager::instance().drain();
    EXPECT_TRUE(children().empty());
}

TEST_F(ChildListTest, AddingAtDispatchLevelCreatesTheChildOnThePnpThread) {
    start();
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    WDFSPINLOCK lock = nullptr;
    ASSERT_EQ(WdfSpinLockCreate(&a, &lock), STATUS_SUCCESS);
    Desc d = desc(5);
    WdfSpinLockAcquire(lock);
    ASSERT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(WdfChildListAddOrUpdateChildDescriptionAsPresent(list_, &d.header, nullptr),
              STATUS_SUCCESS);
    WdfSpinLockRelease(lock);
    PnpManager::instance().drain();
    ASSERT_EQ(children().size(), 1u);
    EXPECT_EQ(children()[0]->state, NodeState::Started);
    WdfObjectDelete(lock);
}

TEST_F(ChildListTest, CreateGetsTheStoredCopyAndAFailedCreateIsRetriedAtTheNextScanOrRescan) {
    g_list.failing_creates = 3;
    g_list.count_attempts = true;
    start();
    ASSERT_EQ(plug(desc(1)), STATUS_SUCCESS);
    // One attempt: the request queued by the add was served by the same pass.
    EXPECT_EQ(g_list.attempts_seen, std::vector<ULONG>{0});
    EXPECT_TRUE(children().empty());

    // A retry forced by the test.
    platform::child_list_retry_create(*bus_);
    // A rescan: another description changes the list.
    ASSERT_EQ(plug(desc(2)), STATUS_SUCCESS);
    // The writes of earlier attempts are in the framework's copy the callback gets.
    EXPECT_EQ(g_list.attempts_seen, (std::vector<ULONG>{0, 1, 2, 0}));
    ASSERT_EQ(children().size(), 1u); // desc 2 made it; desc 1 failed a third time

    // Pending children are visible to an iteration that asks for them.
    WDF_CHILD_RETRIEVE_INFO info;
    Desc templ = desc(0);
    WDF_CHILD_RETRIEVE_INFO_INIT(&info, &templ.header);
    info.EvtChildListIdentificationDescriptionCompare = [](WDFCHILDLIST, auto, auto) -> BOOLEAN {
        return TRUE;
    };
    std::vector<WDFDEVICE> pending = iterate(&info, WdfRetrievePendingChildren);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0], nullptr);
    EXPECT_EQ(templ.id, 1u);

    // The next scan: the bus enters D0 again.
    PnpManager::instance().system_sleep();
    PnpManager::instance().system_resume();
    EXPECT_EQ(g_list.attempts_seen.size(), 5u);
    EXPECT_EQ(g_list.attempts_seen.back(), 3u);
    EXPECT_EQ(children().size(), 2u);
    EXPECT_EQ(list().entries().at(0).create_attempts, 4u);
}

TEST_F(ChildListTest, AnEmptyScanReportsEveryChildMissingAndTheyAreRemoved) {
    start();
    for (ULONG i = 1; i <= 3; ++i)
        ASSERT_EQ(plug(desc(i)), STATUS_SUCCESS);
    std::vector<DevNode*> before = children();
    ASSERT_EQ(before.size(), 3u);

    // A scan that reports only the second keeps it.
    WdfChildListBeginScan(list_);
    Desc second = desc(2);
    EXPECT_EQ(WdfChildListAddOrUpdateChildDescriptionAsPresent(list_, &second.header, nullptr),
              STATUS_OBJECT_NAME_EXISTS);
    WdfChildListEndScan(list_);
    PnpManager::instance().drain();
    EXPECT_EQ(children(), std::vector<DevNode*>{before[1]});
    EXPECT_EQ(before[0]->state, NodeState::Removed);
    EXPECT_EQ(before[0]->device, nullptr);

    WdfChildListBeginScan(list_);
    WdfChildListEndScan(list_);
    PnpManager::instance().drain();
    EXPECT_TRUE(children().empty());
    EXPECT_TRUE(list().entries().empty());
    for (DevNode* c : before)
        EXPECT_EQ(platform::live_object_count_for_owner(c->id()), 0u);
}

TEST_F(ChildListTest, MissingRemovesOneChildAndAnUnknownDescriptionIsNoSuchDevice) {
    start();
    ASSERT_EQ(plug(desc(1)), STATUS_SUCCESS);
    ASSERT_EQ(plug(desc(2)), STATUS_SUCCESS);
    Desc first = desc(1);
    EXPECT_EQ(WdfChildListUpdateChildDescriptionAsMissing(list_, &first.header), STATUS_SUCCESS);
    PnpManager::instance().drain();
    ASSERT_EQ(children().size(), 1u);
    EXPECT_EQ(children()[0]->instance_path(), "LISTBUS\\CHILD\\2_0");
    Desc unknown = desc(7);
    EXPECT_EQ(WdfChildListUpdateChildDescriptionAsMissing(list_, &unknown.header),
              STATUS_NO_SUCH_DEVICE);
}

TEST_F(ChildListTest, RetrievalWithACompareRoutineWorksUnderASpinLock) {
    start();
    ASSERT_EQ(plug(desc(1, 7)), STATUS_SUCCESS);
    ASSERT_EQ(plug(desc(2, 8)), STATUS_SUCCESS);
    ASSERT_EQ(plug(desc(3, 7)), STATUS_SUCCESS);
    std::vector<DevNode*> kids = children();
    ASSERT_EQ(kids.size(), 3u);

    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    WDFSPINLOCK lock = nullptr;
    ASSERT_EQ(WdfSpinLockCreate(&a, &lock), STATUS_SUCCESS);
    Desc templ = desc(0, 7);
    WDF_CHILD_RETRIEVE_INFO info;
    WDF_CHILD_RETRIEVE_INFO_INIT(&info, &templ.header);
    info.EvtChildListIdentificationDescriptionCompare = compare_groups;
    std::vector<ULONG> ids;

    WdfSpinLockAcquire(lock);
    WDF_CHILD_LIST_ITERATOR it;
    WDF_CHILD_LIST_ITERATOR_INIT(&it, WdfRetrievePresentChildren);
    WdfChildListBeginIteration(list_, &it);
    std::vector<WDFDEVICE> found;
    NTSTATUS status;
    for (;;) {
        WDFDEVICE d = nullptr;
        status = WdfChildListRetrieveNextDevice(list_, &it, &d, &info);
        if (!NT_SUCCESS(status))
            break;
        found.push_back(d);
        // The match's description is copied into the template.
        ids.push_back(templ.id);
        EXPECT_EQ(info.Status, WdfChildListRetrieveDeviceSuccess);
    }
    WdfChildListEndIteration(list_, &it);
    WdfSpinLockRelease(lock);
    WdfObjectDelete(lock);

    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(found, (std::vector<WDFDEVICE>{kids[0]->device->wdf(), kids[2]->device->wdf()}));
    EXPECT_EQ(ids, (std::vector<ULONG>{1, 3}));
    ASSERT_FALSE(g_list.compare_irql.empty());
    for (KIRQL irql : g_list.compare_irql)
        EXPECT_EQ(irql, DISPATCH_LEVEL);
    // Without retrieve information: every present child, in order.
    EXPECT_EQ(iterate(), (std::vector<WDFDEVICE>{kids[0]->device->wdf(), kids[1]->device->wdf(),
                                                 kids[2]->device->wdf()}));
}

TEST_F(ChildListTest, IterationStructuresAreCheckedAsTheFrameworkChecksThem) {
    start();
    ASSERT_EQ(plug(desc(1)), STATUS_SUCCESS);
    WDF_CHILD_LIST_ITERATOR it;
    WDFDEVICE d = nullptr;

    // Retrieval on an iteration never begun.
    WDF_CHILD_LIST_ITERATOR_INIT(&it, WdfRetrievePresentChildren);
    EXPECT_EQ(WdfChildListRetrieveNextDevice(list_, &it, &d, nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
    WdfChildListEndIteration(list_, &it);
    EXPECT_EQ(rules(), (std::vector<std::string>{"iteration", "iteration"}));
    platform::verifier_clear();

    // A 39-byte iterator is refused at begin and at retrieval.
    it.Size = sizeof(WDF_CHILD_LIST_ITERATOR) - 1;
    WdfChildListBeginIteration(list_, &it);
    EXPECT_EQ(WdfChildListRetrieveNextDevice(list_, &it, &d, nullptr), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(rules(), (std::vector<std::string>{"size", "size"}));
    platform::verifier_clear();

    // A wrong retrieve-info size, and a template of the wrong description size.
    WDF_CHILD_LIST_ITERATOR_INIT(&it, WdfRetrievePresentChildren);
    WdfChildListBeginIteration(list_, &it);
    Desc templ = desc(0);
    WDF_CHILD_RETRIEVE_INFO info;
    WDF_CHILD_RETRIEVE_INFO_INIT(&info, &templ.header);
    info.Size = 36;
    EXPECT_EQ(WdfChildListRetrieveNextDevice(list_, &it, &d, &info), STATUS_INFO_LENGTH_MISMATCH);
    WDF_CHILD_RETRIEVE_INFO_INIT(&info, &templ.header);
    templ.header.IdentificationDescriptionSize = 8;
    EXPECT_EQ(WdfChildListRetrieveNextDevice(list_, &it, &d, &info), STATUS_INVALID_PARAMETER);
    WdfChildListEndIteration(list_, &it);
    EXPECT_EQ(rules(), (std::vector<std::string>{"size", "size"}));
    platform::verifier_clear();

    // A description of the wrong size is refused by the add.
    Desc small = desc(2);
    small.header.IdentificationDescriptionSize = 8;
    EXPECT_EQ(WdfChildListAddOrUpdateChildDescriptionAsPresent(list_, &small.header, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(rules(), std::vector<std::string>{"size"});
    platform::verifier_clear();
}

TEST_F(ChildListTest, ChildrenAreNotRemovedWhileAnIterationIsOpen) {
    start();
    ASSERT_EQ(plug(desc(1)), STATUS_SUCCESS);
    ASSERT_EQ(plug(desc(2)), STATUS_SUCCESS);
    std::vector<DevNode*> kids = children();
    WDF_CHILD_LIST_ITERATOR it;
    WDF_CHILD_LIST_ITERATOR_INIT(&it, WdfRetrievePresentChildren);
    WdfChildListBeginIteration(list_, &it);
    WDFDEVICE first = nullptr;
    ASSERT_EQ(WdfChildListRetrieveNextDevice(list_, &it, &first, nullptr), STATUS_SUCCESS);

    WdfChildListBeginScan(list_);
    WdfChildListEndScan(list_);
    // The second is reported present again before the removal could happen.
    Desc second = desc(2);
    EXPECT_EQ(WdfChildListAddOrUpdateChildDescriptionAsPresent(list_, &second.header, nullptr),
              STATUS_SUCCESS);
    PnpManager::instance().drain();
    // Both devices still exist while the iteration is open; the handle in hand stays good.
    EXPECT_EQ(kids[0]->state, NodeState::Started);
    EXPECT_EQ(first, kids[0]->device->wdf());
    EXPECT_EQ(WdfPdoGetParent(first), bus_->device->wdf());

    WdfChildListEndIteration(list_, &it);
    PnpManager::instance().drain();
    EXPECT_EQ(kids[0]->state, NodeState::Removed);
    EXPECT_EQ(children(), std::vector<DevNode*>{kids[1]});
}

TEST_F(ChildListTest, AnIterationLeftOpenWhenTheDeviceGoesIsReported) {
    start();
    ASSERT_EQ(plug(desc(1)), STATUS_SUCCESS);
    WDF_CHILD_LIST_ITERATOR it;
    WDF_CHILD_LIST_ITERATOR_INIT(&it, WdfRetrievePresentChildren);
    WdfChildListBeginIteration(list_, &it);
    PnpManager::instance().remove_node(bus_);
    EXPECT_EQ(rules(), std::vector<std::string>{"iteration"});
    platform::verifier_clear();
}

TEST_F(ChildListTest, ACreateCallbackThatMakesNoDeviceIsAViolationAndIsRetried) {
    g_list.skip_device_create = true;
    start();
    ASSERT_EQ(plug(desc(1)), STATUS_SUCCESS);
    EXPECT_EQ(rules(), std::vector<std::string>{"childlist"});
    platform::verifier_clear();
    EXPECT_TRUE(children().empty());
    g_list.skip_device_create = false;
    platform::child_list_retry_create(*bus_);
    EXPECT_EQ(children().size(), 1u);
}

} // namespace
