/*
 * Checks how lists of audio objects, the apps that are capturing and the input devices are read
 * from an object model, including what comes back when a property is missing, short or unreadable.
 * Each test stores properties in the fake model by object, selector and scope, then alters their
 * statuses or sizes to make one step fail, and compares the query's result. Process and device
 * lists are looked up on systemObject, which the fixture sets before each test.
 */
#include "logic/callwatch/AudioObjectQueries.h"

#include <gtest/gtest.h>

#include "fakes/FakeObjectModel.h"
#include "logic/callwatch/AudioProperties.h"

namespace tolvex::callwatch {
namespace {

using test::FakeObjectModel;
using Ids = std::vector<AudioObjectID>;
using Apps = std::vector<std::string>;

constexpr AudioObjectID kSystem = 1;

class QueriesTest : public ::testing::Test {
 protected:
  // systemObject is not a member of the fixture, and one test changes it to 42, so it is set again
  // here to keep the tests independent of their order.
  void SetUp() override { systemObject = kSystem; }
  FakeObjectModel model;
};

TEST(FourCharCodes, PackTheCharactersMostSignificantFirst) {
  // The bytes of p, r, s and # are 0x70, 0x72, 0x73 and 0x23, so the first character lands in the
  // top byte. The decimal 1886548771 below is the same value.
  EXPECT_EQ(fourCharCode("prs#"), 0x70727323u);
  EXPECT_EQ(processObjectListSelector, 1886548771u);
  EXPECT_EQ(devicesSelector, 1684370979u);
  EXPECT_EQ(isRunningInputSelector, 0x70697269u);
  EXPECT_EQ(bundleIdSelector, 0x70626964u);
  EXPECT_EQ(streamsSelector, 0x73746D23u);
  EXPECT_EQ(deviceIsRunningSomewhereSelector, 1735356005u);
  EXPECT_EQ(globalScope, 0x676C6F62u);
  EXPECT_EQ(inputScope, 0x696E7074u);
}

// Sizes are in bytes, four to an id. announcedSize replaces what the size query reports and
// writtenLimit caps what the read delivers; left empty, the stored list decides. An expected
// nullopt means the query failed, which differs from an empty list.
struct ListCase {
  const char* name;
  Ids stored;
  std::optional<std::uint32_t> announcedSize;
  std::optional<std::uint32_t> writtenLimit;
  Status sizeStatus;
  Status readStatus;
  std::optional<Ids> expected;
};

class ObjectListTest : public QueriesTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ObjectListTest, ReadsTheListAsAnnouncedAndWritten) {
  const ListCase& c = GetParam();
  // Taken by reference, so the changes below reach the property inside the model and not a copy.
  auto& property = model.set(7, devicesSelector, globalScope, c.stored);
  property.announcedSize = c.announcedSize;
  property.writtenLimit = c.writtenLimit;
  property.sizeStatus = c.sizeStatus;
  property.readStatus = c.readStatus;

  EXPECT_EQ(objectList(model, 7, devicesSelector), c.expected);
}

// The result is bounded by both the announced size and the bytes really written, each rounded down
// to whole ids. An announced 10 bytes hold two ids with 2 bytes left over; 7 written bytes hold
// one id; 3 bytes hold none, which is still a successful, empty read. When the list shrinks, 12
// bytes are announced but one id is written, so the two unused places must not appear as ids. When
// it grows, the 8 announced bytes limit the result to two.
INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectListTest,
    ::testing::Values(
        ListCase{"whole_list", {5, 9, 3}, {}, {}, 0, 0, Ids{5, 9, 3}},
        ListCase{"empty_list_is_not_absent", {}, {}, {}, 0, 0, Ids{}},
        ListCase{"size_query_fails", {5}, {}, {}, audio_status::unknownProperty, 0, std::nullopt},
        ListCase{"read_fails_after_size_succeeds", {5}, {}, {}, 0, audio_status::badObject, std::nullopt},
        ListCase{"size_below_one_id", {5, 6}, 3u, {}, 0, 0, Ids{}},
        ListCase{"size_with_remainder_drops_it", {5, 6, 7}, 10u, {}, 0, 0, Ids{5, 6}},
        ListCase{"fewer_bytes_written_than_announced", {5, 6, 7}, 12u, 8u, 0, 0, Ids{5, 6}},
        ListCase{"partial_id_written_is_dropped", {5, 6, 7}, 12u, 7u, 0, 0, Ids{5}},
        ListCase{"list_shrank_between_size_and_read", {5}, 12u, {}, 0, 0, Ids{5}},
        ListCase{"list_grew_between_size_and_read", {5, 6, 7, 8}, 8u, {}, 0, 0, Ids{5, 6}}),
    [](const auto& param) { return std::string(param.param.name); });

// Object 7 has the list only in the input scope, so finding it there would show that the wrong
// scope was asked.
TEST_F(QueriesTest, ObjectListReadsTheGivenObjectAndSelectorInTheGlobalScope) {
  model.set(7, processObjectListSelector, inputScope, Ids{1});
  model.set(8, processObjectListSelector, globalScope, Ids{2});
  EXPECT_EQ(objectList(model, 7, processObjectListSelector), std::nullopt);
  EXPECT_EQ(objectList(model, 8, processObjectListSelector), Ids{2});
}

TEST_F(QueriesTest, MicAppsIsEmptyNotAbsentForAnEmptyProcessList) {
  model.setProcessList(kSystem, {});
  EXPECT_EQ(micApps(model), Apps{});
}

TEST_F(QueriesTest, MicAppsIsAbsentWhenTheProcessListCannotBeRead) {
  model.setProcessList(kSystem, {10});
  model.setProcess(10, 1, "org.example.Caller");

  // The size query still succeeds here. The read status goes back to ok before the size status is
  // broken, so each check has a single cause of failure.
  model.find(kSystem, processObjectListSelector, globalScope)->readStatus = audio_status::notRunning;
  EXPECT_EQ(micApps(model), std::nullopt) << "size succeeds, read fails";

  model.find(kSystem, processObjectListSelector, globalScope)->readStatus = audio_status::ok;
  model.find(kSystem, processObjectListSelector, globalScope)->sizeStatus = audio_status::notRunning;
  EXPECT_EQ(micApps(model), std::nullopt) << "size fails";

  model.remove(kSystem, processObjectListSelector, globalScope);
  EXPECT_EQ(micApps(model), std::nullopt) << "no such property";
}

TEST_F(QueriesTest, MicAppsReadsTheProcessListOfTheSystemObject) {
  systemObject = 42;
  // Object 1 keeps an empty list, so a query with a fixed object id would return no apps instead
  // of the caller.
  model.setProcessList(kSystem, {});
  model.setProcessList(42, {10});
  model.setProcess(10, 1, "org.example.Caller");
  EXPECT_EQ(micApps(model), Apps{"org.example.Caller"});
}

// One bad process is skipped without failing the whole list. Process 16 comes last in the list but
// first in the result, because the result is sorted.
TEST_F(QueriesTest, MicAppsKeepsOnlyCapturingProcessesWithAnIdentifier) {
  model.setProcessList(kSystem, {10, 11, 12, 13, 14, 15, 16, 17});
  model.setProcess(10, 1, "org.example.Caller");
  model.setProcess(11, 0, "org.example.Idle");           // not capturing
  model.setProcess(12, 1, std::nullopt);                 // null identifier
  model.setProcess(13, 1, "");                           // empty identifier
  model.setProcess(14, 1, "org.example.FlagFails");      // flag unreadable
  model.find(14, isRunningInputSelector, globalScope)->readStatus = audio_status::badObject;
  model.setProcess(15, 1, "org.example.IdFails");        // identifier unreadable
  model.find(15, bundleIdSelector, globalScope)->readStatus = audio_status::badObject;
  model.setProcess(16, 7, "org.example.AnyNonZeroFlag");
  // 17 has no properties at all: gone between the list and the reads.

  EXPECT_EQ(micApps(model), (Apps{"org.example.AnyNonZeroFlag", "org.example.Caller"}));
  EXPECT_EQ(model.readCount(11, bundleIdSelector, globalScope), 0) << "a process that is not capturing needs no identifier";
}

TEST_F(QueriesTest, MicAppsListsEachIdentifierOnceAndSorted) {
  model.setProcessList(kSystem, {10, 11, 12, 13, 14, 15});
  model.setProcess(10, 1, "org.zoom.Zoom");
  model.setProcess(11, 1, "com.microsoft.teams");
  model.setProcess(12, 1, "org.zoom.Zoom");  // a second process of the same app
  model.setProcess(13, 1, "Zed");            // capitals sort before lower case
  model.setProcess(14, 1, "com.microsoft.teams.helper");
  model.setProcess(15, 1, "com.microsoft");  // a prefix sorts first

  EXPECT_EQ(micApps(model),
            (Apps{"Zed", "com.microsoft", "com.microsoft.teams", "com.microsoft.teams.helper", "org.zoom.Zoom"}));
}

// The decomposed form is read first, yet the composed one is expected, so the result is normalised
// and not just the first spelling seen. Sorting must use the composed form too: a plain e (U+0065)
// would put the name before "org.cafz".
TEST_F(QueriesTest, MicAppsCountsCanonicallyEquivalentIdentifiersOnce) {
  const std::string composed = "org.caf\xC3\xA9";     // é as one scalar
  const std::string decomposed = "org.cafe\xCC\x81";  // e + combining acute
  model.setProcessList(kSystem, {10, 11, 12, 13});
  model.setProcess(10, 1, decomposed);
  model.setProcess(11, 1, composed);
  model.setProcess(12, 1, "org.cafz");
  // U+00C5 (Å) and U+212B (Angstrom sign) are canonically equivalent too.
  model.setProcess(13, 1, "\xE2\x84\xAB");

  // By scalar values: "org.cafz" (z = U+007A) before "org.café" (U+00E9); Å is U+00C5.
  EXPECT_EQ(micApps(model), (Apps{"org.cafz", composed, "\xC3\x85"}));
}

// The bytes FF and FE cannot occur in UTF-8. Only the process that carries them is dropped.
TEST_F(QueriesTest, MicAppsLeavesOutIdentifiersThatAreNotText) {
  model.setProcessList(kSystem, {10, 11});
  model.setProcess(10, 1, "org.example.\xFF\xFE");
  model.setProcess(11, 1, "org.example.Caller");
  EXPECT_EQ(micApps(model), Apps{"org.example.Caller"});
}

// The expected 30 before 20 shows that devices, unlike apps, are not sorted.
TEST_F(QueriesTest, InputDevicesKeepsDevicesWithInputStreamsInListOrder) {
  model.setDeviceList(kSystem, {30, 20, 40, 50, 60});
  model.setDevice(30, 4, 0);
  model.setDevice(20, 8, 1);
  model.setDevice(40, 0, 0);  // output only
  // Device 40 does have streams, but in the output scope, so asking the wrong scope would keep it.
  model.set(40, streamsSelector, outputScope, FakeObjectModel::SizeOnly{4});
  model.setDevice(50, 4, 0);  // its stream query fails
  model.find(50, streamsSelector, inputScope)->sizeStatus = audio_status::badObject;
  // 60 answers nothing: gone already.

  EXPECT_EQ(inputDevices(model), (Ids{30, 20}));
}

// Unlike micApps, a failure here gives the same empty list as having no devices, first with no
// list property and then with one whose read fails.
TEST_F(QueriesTest, InputDevicesIsEmptyWhenTheDeviceListCannotBeRead) {
  EXPECT_EQ(inputDevices(model), Ids{});
  model.setDeviceList(kSystem, {30});
  model.setDevice(30, 4, 0);
  model.find(kSystem, devicesSelector, globalScope)->readStatus = audio_status::notRunning;
  EXPECT_EQ(inputDevices(model), Ids{});
}

}  // namespace
}  // namespace tolvex::callwatch
