#include "fleet/fleet_auth.h"
#include "fleet/fleet_config.h"
#include <gtest/gtest.h>
#include <string>

static const std::string k_default = k_fleet_default_credential;
static const std::string k_good = "Authorization: Basic " + k_default;

static bool authorized(const std::string& req, const std::string& credential = k_default)
{
    return fleet_request_authorized(req.data(), (i64)req.size(), { credential.data(), (i64)credential.size() });
}

static std::string get(const std::string& header_lines) { return "GET / HTTP/1.1\r\nHost: x\r\n" + header_lines + "\r\n"; }

TEST(FleetRequestAuthorized, AcceptsTheHeaderWhateverTheCaseOfItsNameAndScheme)
{
    EXPECT_TRUE(authorized(get(k_good + "\r\n")));
    EXPECT_TRUE(authorized(get("authorization: Basic " + k_default + "\r\n")));
    EXPECT_TRUE(authorized(get("AUTHORIZATION:basic  " + k_default + " \r\n")));
    EXPECT_TRUE(authorized(get("Authorization: BASIC\t" + k_default + "\r\n")));
    EXPECT_TRUE(authorized("GET / HTTP/1.1\n" + k_good + "\n\n"));
    EXPECT_TRUE(authorized("GET / HTTP/1.1\r\n" + k_good));
}

TEST(FleetRequestAuthorized, CountsOnlyTheHeaderBlock)
{
    // A credential standing in the body, or as the first line of the request, is no header.
    EXPECT_FALSE(authorized("POST /x HTTP/1.1\r\nContent-Length: 44\r\n\r\n" + k_good + "\n"));
    EXPECT_FALSE(authorized(k_good + "\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(authorized(get("X-Authorization: Basic " + k_default + "\r\n")));
}

TEST(FleetRequestAuthorized, RefusesWrongLongerShorterOrMissingCredential)
{
    const char* refused[] = {
        "",
        "Authorization: Basic YWRtaW46d2lja2VycG9l\r\n", // one byte differs
        "Authorization: Basic YWRtaW46d2lja2VycG9kx\r\n", // longer
        "Authorization: Basic YWRtaW46d2lja2VycG9\r\n", // shorter
        "Authorization: Basic \r\n",
        "Authorization: Basic\r\n",
        "Authorization: Basicx YWRtaW46d2lja2VycG9k\r\n",
        "Authorization: Bearer YWRtaW46d2lja2VycG9k\r\n",
        "Authorization: YWRtaW46d2lja2VycG9k\r\n",
        "Authorization: Basic dGVyb3g6d2lja2VycG9k\r\n", // the sandbox's login
    };
    for (const char* header : refused)
        EXPECT_FALSE(authorized(get(header))) << header;
}

TEST(FleetRequestAuthorized, ChecksOnlyTheFirstAuthorizationHeader)
{
    std::string wrong = "Authorization: Basic d3Jvbmc6d3Jvbmc=\r\n";
    EXPECT_FALSE(authorized(get(wrong + k_good + "\r\n")));
    EXPECT_TRUE(authorized(get(k_good + "\r\n" + wrong)));
}

TEST(FleetRequestAuthorized, UsesTheCredentialItIsGiven)
{
    // ops:n3w-pass as configured by a login line; the default no longer opens the page.
    std::string configured = "b3BzOm4zdy1wYXNz";
    EXPECT_TRUE(authorized(get("Authorization: Basic " + configured + "\r\n"), configured));
    EXPECT_FALSE(authorized(get(k_good + "\r\n"), configured));
}

TEST(FleetRequestAuthorized, SeesOnlyTheBytesItIsGiven)
{
    // The server passes only what its one read returned; a credential cut by that
    // boundary is refused even though the bytes after it would complete it.
    std::string req = "GET / HTTP/1.1\r\n" + k_good + "\r\n\r\n";
    i64 cut = (i64)req.find("Basic ") + 6 + 19;
    ByteSpan credential { k_default.data(), (i64)k_default.size() };
    EXPECT_FALSE(fleet_request_authorized(req.data(), cut, credential));
    EXPECT_TRUE(fleet_request_authorized(req.data(), cut + 1, credential));
}
