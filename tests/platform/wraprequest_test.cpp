// The connection access record filled from transport texts.
#include "platform/wraprequest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {

TEST(WrapRequest, BothEndsFromATransportText) {
    WrapRequest r;
    std::memset(&r, 0, sizeof r);
    r.s = 7;
    std::strcpy(r.szService, "smtp");
    // The text need not end with a NUL: only its length counts.
    const std::string t = "TCP|127.0.0.1|25|192.0.2.7|4242trailing";
    ASSERT_EQ(WrapRequest_FromTransportInfo(&r, t.data(), 31), 0);
    EXPECT_EQ(r.hiServer.sinAddr.sin_family, AF_INET);
    EXPECT_EQ(ntohs(r.hiServer.sinAddr.sin_port), 25);
    EXPECT_EQ(r.hiServer.sinAddr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(r.hiServer.szAddr, "127.0.0.1");
    EXPECT_EQ(r.hiClient.sinAddr.sin_family, AF_INET);
    EXPECT_EQ(ntohs(r.hiClient.sinAddr.sin_port), 4242);
    EXPECT_STREQ(r.hiClient.szAddr, "192.0.2.7");
    ASSERT_NE(r.hiClient.pszName, nullptr);
    EXPECT_STREQ(r.hiClient.pszName, "192.0.2.7");
    EXPECT_EQ(r.hiClient.pwr, &r);
    EXPECT_EQ(r.s, 7);
    EXPECT_STREQ(r.szService, "smtp");
    EXPECT_EQ(WrapRequest_Cleanup(&r), 0);
    EXPECT_EQ(r.hiClient.pszName, nullptr);
    EXPECT_EQ(r.hiServer.sinAddr.sin_family, 0);
    EXPECT_EQ(WrapRequest_Cleanup(&r), 0) << "a second clean-up is harmless";
}

TEST(WrapRequest, TextsItDoesNotUnderstandLeaveEmptyEnds) {
    const char *texts[] = {
        "TCP|::1|25|::1|4242",
        "TCP|127.0.0.1|25|192.0.2.7",
        "TCP|127.0.0.1|25|192.0.2.7|4242|extra",
        "UDP|127.0.0.1|25|192.0.2.7|4242",
        "TCP|127.0.0.1|70000|192.0.2.7|4242",
        "TCP|127.0.0.1|2x|192.0.2.7|4242",
        "TCP|1.2.3|25|192.0.2.7|4242",
        "TCP|127.0.0.1||192.0.2.7|4242",
        "",
        "||||",
        "TCP|127.0.0.1234567890123456789|25|192.0.2.7|4242",
    };
    for (const char *t : texts) {
        WrapRequest r;
        std::memset(&r, 0x5a, sizeof r);
        EXPECT_EQ(WrapRequest_FromTransportInfo(&r, t, static_cast<int>(std::strlen(t))), -1) << t;
        EXPECT_EQ(r.hiServer.sinAddr.sin_family, 0) << t;
        EXPECT_EQ(r.hiClient.sinAddr.sin_family, 0) << t;
        EXPECT_STREQ(r.hiServer.szAddr, "") << t;
        EXPECT_STREQ(r.hiClient.szAddr, "") << t;
        EXPECT_EQ(r.hiClient.pszName, nullptr) << t;
        WrapRequest_Cleanup(&r);
    }
    EXPECT_EQ(WrapRequest_FromTransportInfo(nullptr, "TCP", 3), -1);
}

} // namespace
