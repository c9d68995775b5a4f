// The built-in profiles are legal at the speed they are built for.
#include <gtest/gtest.h>

#include "cdcbus-lab/profiles.h"
#include "usbsim/host.h"

namespace lab {
namespace {

ProfileOptions at(usbsim::Speed speed) {
    ProfileOptions o;
    o.speed = speed;
    return o;
}

using usbsim::EndpointType;
using usbsim::Speed;

class ProfileSpeeds : public ::testing::TestWithParam<Speed> {};

TEST_P(ProfileSpeeds, EveryProfileIsLegalForItsSpeed) {
    const Speed speed = GetParam();
    for (const Profile& p : profiles()) {
        SCOPED_TRACE(p.name);
        const usbsim::DescriptorSet set = p.build(at(speed));
        EXPECT_TRUE(usbsim::validate(set)) << usbsim::validate(set).reason();
        EXPECT_EQ(usbsim::host_warnings(set, speed), std::vector<std::string>{});
        // And built for the other speed, a host notes the bulk sizes.
        const Speed other = speed == Speed::High ? Speed::Full : Speed::High;
        bool has_bulk = false;
        for (const auto& c : set.configurations)
            for (const auto& i : c.interfaces)
                for (const auto& a : i.alt_settings)
                    for (const auto& e : a.endpoints)
                        if (e.type() == EndpointType::Bulk) {
                            has_bulk = true;
                            EXPECT_EQ(e.max_packet_bytes(), speed == Speed::High ? 512 : 64);
                        }
        if (has_bulk) {
            EXPECT_FALSE(usbsim::host_warnings(set, other).empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, ProfileSpeeds, ::testing::Values(Speed::Full, Speed::High),
                         [](const auto& info) { return usbsim::speed_name(info.param); });

TEST(ProfileIntervals, HighSpeedPollsNoSlowerThanTheFullSpeedPeriod) {
    // ACM's notification endpoint: 255 ms at full speed; at high speed 2^(11-1) microframes
    // (128 ms), the longest period that is not longer.
    const Profile* acm = find_profile("acm");
    ASSERT_NE(acm, nullptr);
    const auto interval_of = [&](Speed s) {
        const auto set = acm->build(at(s));
        return set.configurations[0].find_alt(0, 0)->endpoints[0].bInterval;
    };
    EXPECT_EQ(interval_of(Speed::Full), 255);
    EXPECT_EQ(interval_of(Speed::High), 11);
    // vendor-serial: 1 ms is 8 microframes, bInterval 4.
    const auto v = find_profile("vendor-serial")->build(at(Speed::High));
    EXPECT_EQ(v.configurations[0].find_alt(0, 0)->endpoints[2].bInterval, 4);
}

} // namespace
} // namespace lab
