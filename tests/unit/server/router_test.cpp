#include "agents/agent_tokens.h"
#include "core/audit_log.h"
#include "core/http_response.h"
#include "core/state.h"
#include "server/router.h"
#include <gtest/gtest.h>
#include <string>

namespace {

bool authed(const std::string& req) { return request_authenticated(req.data(), (i64)req.size()); }

struct RequestAuthenticated : ::testing::Test {
    void SetUp() override { state_init_defaults(); }
};

TEST_F(RequestAuthenticated, BasicCredentialIsExact)
{
    EXPECT_TRUE(authed("GET / HTTP/1.1\r\nAuthorization: Basic dGVyb3g6d2lja2VycG9k\r\n\r\n"));
    EXPECT_TRUE(authed("GET / HTTP/1.1\nAuthorization: Basic dGVyb3g6d2lja2VycG9k"));
    EXPECT_FALSE(authed("GET / HTTP/1.1\r\nAuthorization: Basic dGVyb3g6d2lja2VycG9kXYZ\r\n\r\n"));
    EXPECT_FALSE(authed("GET / HTTP/1.1\r\nAuthorization: Basic dGVyb3g6d2lja2VycG9\r\n\r\n"));
    EXPECT_FALSE(authed("GET / HTTP/1.1\r\nAuthorization: Basic\r\n\r\n"));
}

TEST_F(RequestAuthenticated, HeaderNameAndSchemeIgnoreCaseAndBlanks)
{
    EXPECT_TRUE(authed("GET / HTTP/1.1\r\nauthorization: Basic dGVyb3g6d2lja2VycG9k\r\n\r\n"));
    EXPECT_TRUE(authed("GET / HTTP/1.1\r\nAUTHORIZATION:basic  dGVyb3g6d2lja2VycG9k \r\n\r\n"));
    EXPECT_TRUE(authed("GET / HTTP/1.1\r\nHost: x\r\nauthorization: bearer lanternfish-bearer-0000\r\n\r\n"));
    EXPECT_FALSE(authed("GET / HTTP/1.1\r\nX-Authorization: Basic dGVyb3g6d2lja2VycG9k\r\n\r\n"));
    EXPECT_FALSE(authed("GET / HTTP/1.1\r\nAuthorization: Digest dGVyb3g6d2lja2VycG9k\r\n\r\n"));
}

TEST_F(RequestAuthenticated, BearerIsExact)
{
    EXPECT_TRUE(authed("GET / HTTP/1.1\r\nAuthorization: Bearer lanternfish-bearer-0000\r\n\r\n"));
    EXPECT_FALSE(authed("GET / HTTP/1.1\r\nAuthorization: Bearer lanternfish-bearer-0000x\r\n\r\n"));
    EXPECT_FALSE(authed("GET / HTTP/1.1\r\nAuthorization: Bearer lanternfish-bearer-000\r\n\r\n"));
    // Only the first Authorization header counts.
    EXPECT_FALSE(authed("GET / HTTP/1.1\r\nAuthorization: Bearer wrong\r\nAuthorization: Bearer lanternfish-bearer-0000\r\n\r\n"));
}

TEST_F(RequestAuthenticated, CredentialsInTheBodyOrRequestLineDoNotCount)
{
    EXPECT_FALSE(authed("POST /api/exec HTTP/1.1\r\n\r\n{}\nAuthorization: Bearer lanternfish-bearer-0000\nx"));
    EXPECT_FALSE(authed("POST /api/exec HTTP/1.1\r\n\r\nAuthorization: Basic dGVyb3g6d2lja2VycG9k\r\n"));
    EXPECT_FALSE(authed("Authorization: Basic dGVyb3g6d2lja2VycG9k\r\n\r\n"));
}

TEST_F(RequestAuthenticated, AgentTokensAuthenticate)
{
    std::string file = "coder:tok-1\n";
    apply_agent_tokens_text(file.data(), (i64)file.size(), { state.bearer_token, state.bearer_token_len });
    EXPECT_TRUE(authed("POST /api/exec HTTP/1.1\r\nAuthorization: Bearer tok-1\r\n\r\n"));
    EXPECT_FALSE(authed("POST /api/exec HTTP/1.1\r\nAuthorization: Basic tok-1\r\n\r\n"));
    EXPECT_FALSE(authed("POST /api/exec HTTP/1.1\r\nAuthorization: Bearer tok-12\r\n\r\n"));
    apply_agent_tokens_text("", 0, { state.bearer_token, state.bearer_token_len });
    EXPECT_FALSE(authed("POST /api/exec HTTP/1.1\r\nAuthorization: Bearer tok-1\r\n\r\n"));
}

std::string filter(const std::string& req)
{
    char out[k_audit_filter_size + 8] = {};
    i64 n = read_audit_filter(req.data(), (i64)req.size(), out);
    return std::string(out, n);
}

TEST(ReadAuditFilter, TakesAgentValueUpToDelimiter)
{
    EXPECT_EQ(filter("GET /api/audit?agent=bot-1 HTTP/1.1\r\n"), "bot-1");
    EXPECT_EQ(filter("GET /api/audit?agent=bot-1&x=2 HTTP/1.1\r\n"), "bot-1");
    EXPECT_EQ(filter("GET /api/audit?agent=a%20b HTTP/1.1\r\n"), "a%20b");
    EXPECT_EQ(filter("GET /api/audit?x=1 HTTP/1.1\r\n"), "");
    EXPECT_EQ(filter("GET /api/audit?agent= HTTP/1.1\r\n"), "");
    EXPECT_EQ(filter("GET /api/audit HTTP/1.1\r\n?agent=x"), "");
}

TEST(ReadAuditFilter, LongValueIsCutToBuffer)
{
    std::string name(100, 'n');
    EXPECT_EQ(filter("GET /api/audit?agent=" + name + " HTTP/1.1\r\n"), std::string(k_audit_filter_size, 'n'));
}

TEST(BuildResponseHeader, ExactLinesInOrder)
{
    char buf[k_header_buffer] = {};
    i64 n = build_response_header(buf, 200, "OK", "application/json", 2);
    EXPECT_EQ(std::string(buf, n),
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: Authorization,Content-Type,X-Agent\r\n"
        "Connection: close\r\n\r\n");
}

TEST(BuildResponseHeader, LongestReasonAndLengthFit)
{
    char buf[k_header_buffer + 64] = {};
    i64 n = build_response_header(buf, 431, "Request Header Fields Too Large", "application/json", 9223372036854775807L);
    EXPECT_LT(n, k_header_buffer);
}

} // namespace
