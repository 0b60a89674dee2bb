// SPDX-License-Identifier: MIT
#include "logic/callwatch/MicApps.h"

#include <gtest/gtest.h>

#include "fakes/FakeMicrophoneClients.h"

namespace tolvex::callwatch {
namespace {

using Apps = std::vector<std::string>;

class MicAppsTest : public ::testing::Test {
 protected:
  test::FakeMicrophoneClients clients;
};

TEST_F(MicAppsTest, NoRecordingClientsIsAnEmptyListNotAnAbsentOne) { EXPECT_EQ(micApps(clients), Apps{}); }

TEST_F(MicAppsTest, IsAbsentWhenTheClientsCannotBeRead) {
  clients.ids = std::nullopt;
  EXPECT_EQ(micApps(clients), std::nullopt);
  EXPECT_EQ(clients.idReads(), 1);
}

TEST_F(MicAppsTest, LeavesOutClientsWithoutAnIdentifier) {
  clients.ids = Apps{"", "org.example.Caller", ""};
  EXPECT_EQ(micApps(clients), Apps{"org.example.Caller"});
}

TEST_F(MicAppsTest, ListsEachIdentifierOnceAndSorted) {
  clients.ids = Apps{
      "org.zoom.Zoom",
      "com.microsoft.teams",
      "org.zoom.Zoom",  // a second client of the same app
      "Zed",            // capitals sort before lower case
      "com.microsoft.teams.helper",
      "com.microsoft",  // a prefix sorts first
  };
  EXPECT_EQ(micApps(clients),
            (Apps{"Zed", "com.microsoft", "com.microsoft.teams", "com.microsoft.teams.helper", "org.zoom.Zoom"}));
}

TEST_F(MicAppsTest, CountsCanonicallyEquivalentIdentifiersOnce) {
  const std::string composed = "org.caf\xC3\xA9";     // é as one scalar
  const std::string decomposed = "org.cafe\xCC\x81";  // e + combining acute
  // U+00C5 (Å) and U+212B (Angstrom sign) are canonically equivalent too.
  clients.ids = Apps{decomposed, composed, "org.cafz", "\xE2\x84\xAB"};

  // By scalar values: "org.cafz" (z = U+007A) before "org.café" (U+00E9); Å is U+00C5.
  EXPECT_EQ(micApps(clients), (Apps{"org.cafz", composed, "\xC3\x85"}));
}

TEST_F(MicAppsTest, LeavesOutIdentifiersThatAreNotText) {
  clients.ids = Apps{"org.example.\xFF\xFE", "org.example.Caller"};
  EXPECT_EQ(micApps(clients), Apps{"org.example.Caller"});
}

}  // namespace
}  // namespace tolvex::callwatch
