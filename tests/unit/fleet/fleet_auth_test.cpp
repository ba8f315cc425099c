#include "fleet/fleet_auth.h"
#include <gtest/gtest.h>
#include <string>

static i64 authorized(const std::string& req) { return fleet_request_authorized(req.data(), (i64)req.size()); }

static i64 credential_at(const std::string& req) { return find_basic_credential(req.data(), (i64)req.size()); }

static const std::string k_good = "Authorization: Basic YWRtaW46d2lja2VycG9k";

TEST(FindBasicCredential, ReturnsOffsetAfterHeaderName)
{
    EXPECT_EQ(credential_at("GET / HTTP/1.1\r\nAuthorization: Basic abc"), 16 + 21);
    EXPECT_EQ(credential_at("Authorization: Basic x"), 21);
}

TEST(FindBasicCredential, NeedsAtLeastOneByteAfterHeaderName)
{
    EXPECT_EQ(credential_at("Authorization: Basic "), -1);
    EXPECT_EQ(credential_at("Authorization: Basic"), -1);
    EXPECT_EQ(credential_at(""), -1);
}

TEST(FindBasicCredential, MatchesExactCaseAndBlanksOnly)
{
    EXPECT_EQ(credential_at("authorization: Basic abc"), -1);
    EXPECT_EQ(credential_at("Authorization: basic abc"), -1);
    EXPECT_EQ(credential_at("Authorization:  Basic abc"), -1);
    EXPECT_EQ(credential_at("Authorization: Basic  abc"), 21);
    EXPECT_EQ(credential_at("Authorization: Bearer abc"), -1);
}

TEST(FindBasicCredential, FindsTheFirstOfSeveral) { EXPECT_EQ(credential_at("Authorization: Basic a\nAuthorization: Basic b"), 21); }

TEST(FleetRequestAuthorized, AcceptsCredentialFollowedByLineEndBlankOrEnd)
{
    EXPECT_EQ(authorized("GET / HTTP/1.1\r\n" + k_good + "\r\n\r\n"), 1);
    EXPECT_EQ(authorized("GET / HTTP/1.1\n" + k_good + "\n\n"), 1);
    EXPECT_EQ(authorized("GET / HTTP/1.1\r\n" + k_good + " trailing"), 1);
    EXPECT_EQ(authorized("GET / HTTP/1.1\r\n" + k_good), 1);
}

TEST(FleetRequestAuthorized, RefusesLongerTokenThatBeginsWithCredential)
{
    EXPECT_EQ(authorized(k_good + "x\r\n"), 0);
    EXPECT_EQ(authorized(k_good + "=\r\n"), 0);
    EXPECT_EQ(authorized(k_good + "\t\r\n"), 0);
}

TEST(FleetRequestAuthorized, RefusesMissingWrongOrTruncatedCredential)
{
    EXPECT_EQ(authorized("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
    EXPECT_EQ(authorized("Authorization: Basic YWRtaW46d2lja2VycG9l\r\n"), 0);
    EXPECT_EQ(authorized("Authorization: Basic YWRtaW46d2lja2VycG9"), 0);
    EXPECT_EQ(authorized("Authorization: Basic dGVyb3g6d2lja2VycG9k\r\n"), 0);
}

TEST(FleetRequestAuthorized, RefusesOtherSchemesAndLowerCaseHeader)
{
    EXPECT_EQ(authorized("Authorization: Bearer YWRtaW46d2lja2VycG9k\r\n"), 0);
    EXPECT_EQ(authorized("authorization: Basic YWRtaW46d2lja2VycG9k\r\n"), 0);
    EXPECT_EQ(authorized("AUTHORIZATION: BASIC YWRtaW46d2lja2VycG9k\r\n"), 0);
}

TEST(FleetRequestAuthorized, ChecksOnlyTheFirstBasicHeader)
{
    std::string wrong = "Authorization: Basic d3Jvbmc6d3Jvbmc=";
    EXPECT_EQ(authorized("GET / HTTP/1.1\r\n" + wrong + "\r\n" + k_good + "\r\n\r\n"), 0);
    EXPECT_EQ(authorized("GET / HTTP/1.1\r\n" + k_good + "\r\n" + wrong + "\r\n\r\n"), 1);
}

TEST(FleetRequestAuthorized, FindsHeaderAnywhereInTheBytes)
{
    // The request is not parsed: a header standing in the body counts just the same.
    EXPECT_EQ(authorized("POST /x HTTP/1.1\r\nContent-Length: 44\r\n\r\n" + k_good + "\n"), 1);
}

TEST(FleetRequestAuthorized, SeesOnlyTheBytesItIsGiven)
{
    // The server passes only what its one read returned; a credential cut by that
    // boundary is refused even though the bytes after it would complete it.
    std::string req = "GET / HTTP/1.1\r\n" + k_good + "\r\n\r\n";
    i64 cut = (i64)req.find("Basic ") + 6 + 19;
    EXPECT_EQ(fleet_request_authorized(req.data(), cut), 0);
    EXPECT_EQ(fleet_request_authorized(req.data(), cut + 1), 1);
}
