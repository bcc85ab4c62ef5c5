/*
 * Checks how a geolocation manifest is filled from JSON. Each test parses a text with ParseJson
 * and hands the result to Read; the getters then show what was kept, or an exception shows that
 * the document was refused.
 */
#include <string>
#include <vector>

#include "qrn/manifest/GeolocationManifest.h"
#include "qrn/manifest/ManifestException.h"

#include <gtest/gtest.h>

#include "ManifestTestUtil.h"

namespace qrn {
namespace {

TEST(StandardGeolocationManifest, ReadsMembers) {
    StandardGeolocationManifest geo;
    geo.Read(testing::ParseJson(
        R"({"ip":"203.0.113.9","country_code":"DE","country_name":"Germany",)"
        R"("country_code3":"DEU","continent_code":"EU","isp":"Example Net","other":[1,2]})"));
    EXPECT_EQ(geo.IpAddress(), "203.0.113.9");
    EXPECT_EQ(geo.CodeAlpha2(), "DE");
    EXPECT_EQ(geo.Name(), "Germany");
    EXPECT_EQ(geo.CodeAlpha3(), "DEU");
    EXPECT_EQ(geo.Continent(), "EU");
    EXPECT_EQ(geo.Isp(), "Example Net");
}

TEST(StandardGeolocationManifest, DocumentTable) {
    struct Case {
        const char* what;
        std::string json;
        bool accepted;
    };
    // Address and country code must both be present and not empty. The lower-case "de" shows that
    // letter case is no ground for refusal.
    const std::vector<Case> cases = {
        {"minimal", R"({"ip":"1.2.3.4","country_code":"de"})", true},
        {"no country", R"({"ip":"1.2.3.4"})", false},
        {"empty country", R"({"ip":"1.2.3.4","country_code":""})", false},
        {"no ip", R"({"country_code":"DE"})", false},
        {"empty ip", R"({"ip":"","country_code":"DE"})", false},
        {"number read as text", R"({"ip":1234,"country_code":"DE"})", true},
        {"array", R"([{"ip":"1.2.3.4","country_code":"DE"}])", false},
        {"not JSON", "ip=1.2.3.4", false},
        {"truncated", R"({"ip":"1.2.3.4","country_code":"DE")", false},
        {"empty", "", false},
        {"dotted member names", R"({"ip":"1","country_code":"DE","a.":1,"..":{"b.c":2},".":3})",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object per case, so that a member read earlier cannot hide one missing now.
        StandardGeolocationManifest geo;
        if (c.accepted) {
            EXPECT_NO_THROW(geo.Read(testing::ParseJson(c.json)));
        } else {
            // Parsing and reading share one expression, so broken JSON and a missing member must
            // both end in this exception type.
            EXPECT_THROW(geo.Read(testing::ParseJson(c.json)), ManifestParseException);
        }
    }
    // The table shows only that a number is accepted; here 1234 comes back as text, and the absent
    // isp reads as empty.
    StandardGeolocationManifest geo;
    geo.Read(testing::ParseJson(R"({"ip":1234,"country_code":"DE"})"));
    EXPECT_EQ(geo.IpAddress(), "1234");
    EXPECT_TRUE(geo.Isp().empty());
}

}  // namespace
}  // namespace qrn
