#include "agents/agent_tokens.h"
#include "core/audit_log.h"
#include "core/http_response.h"
#include "core/http_status.h"
#include "core/state.h"
#include "server/request_windows.h"
#include "server/router.h"
#include "tests/unit/fresh_server.h"
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <ctime>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Only framed requests reach the router; one that does not frame is never authenticated.
bool authed(const std::string& req)
{
    Frame frame = frame_request(req.data(), (i64)req.size(), request_body_limit(k_default_max_file_bytes));
    return frame.state == k_frame_complete && request_authenticated(frame.request);
}

struct RequestAuthenticated : ::testing::Test {
    void SetUp() override { state_init_defaults(); }
};

TEST_F(RequestAuthenticated, BasicCredentialIsExact)
{
    EXPECT_TRUE(authed("GET / HTTP/1.1\r\nAuthorization: Basic dGVyb3g6d2lja2VycG9k\r\n\r\n"));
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
    EXPECT_FALSE(authed("POST /api/exec HTTP/1.1\r\nContent-Length: 52\r\n\r\n{}\nAuthorization: Bearer lanternfish-bearer-0000\nx"));
    EXPECT_FALSE(authed("POST /api/exec HTTP/1.1\r\nContent-Length: 43\r\n\r\nAuthorization: Basic dGVyb3g6d2lja2VycG9k\r\n"));
    EXPECT_FALSE(authed("Authorization: Basic dGVyb3g6d2lja2VycG9k\r\n\r\n"));
    EXPECT_FALSE(authed("GET /Authorization:%20Basic%20dGVyb3g6d2lja2VycG9k HTTP/1.1\r\n\r\n"));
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

// The query as read: agent, limit, offset and order (and the action when given), or the
// refusal's message.
std::string audit_query(const std::string& query)
{
    char agent[k_audit_filter_size] = {};
    AuditQuery out {};
    const char* refusal = read_audit_query({ query.data(), (i64)query.size() }, agent, &out);
    if (refusal)
        return refusal;
    return std::string(out.agent.ptr, out.agent.len) + "|" + std::to_string(out.limit) + "|" + std::to_string(out.offset) + "|"
        + (out.newest_first ? "newest" : "oldest") + (out.action.len > 0 ? "|" + std::string(out.action.ptr, out.action.len) : "");
}

TEST(ReadAuditQuery, TakesItsParametersAndIgnoresOthers)
{
    EXPECT_EQ(audit_query(""), "|20|0|oldest");
    EXPECT_EQ(audit_query("agent=bot-1"), "bot-1|50|0|oldest");
    EXPECT_EQ(audit_query("x=2&agent=bot-1&limit=5"), "bot-1|5|0|oldest");
    EXPECT_EQ(audit_query("agent=a&agent=b"), "a|50|0|oldest");
    EXPECT_EQ(audit_query("agent=a%20b%2Fc&order=newest"), "a b/c|50|0|newest");
    EXPECT_EQ(audit_query("agent=100%&x"), "100%|50|0|oldest");
    EXPECT_EQ(audit_query("agent=&agents=x&xagent=y&limit=256&offset=7&order=oldest"), "|256|7|oldest");
    EXPECT_EQ(audit_query("agent&limit=0"), "|0|0|oldest");
}

TEST(ReadAuditQuery, RefusesWhatItCannotTakeWhole)
{
    EXPECT_EQ(audit_query("agent=" + std::string(k_audit_filter_size, 'n')), std::string(k_audit_filter_size, 'n') + "|50|0|oldest");
    EXPECT_EQ(audit_query("agent=" + std::string(k_audit_filter_size + 1, 'n')), "agent filter too long");
    for (const char* bad : { "limit=257", "limit=-1", "limit=", "limit=5x", "limit=1e2" })
        EXPECT_EQ(audit_query(bad), "limit must be a whole number from 0 to 256") << bad;
    for (const char* bad : { "offset=-3", "offset=x", "offset=" })
        EXPECT_EQ(audit_query(bad), "offset must be a whole number of 0 or more") << bad;
    for (const char* bad : { "order=NEWEST", "order=", "order=latest" })
        EXPECT_EQ(audit_query(bad), "order must be oldest or newest") << bad;
}

TEST(ReadAuditQuery, ActionIsOneCapitalWord)
{
    EXPECT_EQ(audit_query("action=BLOCK&order=newest"), "|20|0|newest|BLOCK");
    EXPECT_EQ(audit_query("action=AGENT&agent=a"), "a|50|0|oldest|AGENT");
    EXPECT_EQ(audit_query("action="), "|20|0|oldest");
    for (const char* bad : { "action=exec", "action=EXEC%20OK", "action=EXEC OK", "action=BLOCK]" })
        EXPECT_EQ(audit_query(bad), "action must be an audit action word such as EXEC or BLOCK") << bad;
    EXPECT_EQ(audit_query("action=" + std::string(33, 'A')), "action must be an audit action word such as EXEC or BLOCK");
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

TEST(BuildResponseHeaderAllow, AllowLineStandsLastBeforeTheBlankLine)
{
    char buf[k_header_buffer + 64] = {};
    i64 n = build_response_header_allow(buf, 405, "Method Not Allowed", "application/json", 7, "GET, POST");
    EXPECT_EQ(std::string(buf, n),
        "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
        "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: Authorization,Content-Type,X-Agent\r\n"
        "Connection: close\r\nAllow: GET, POST\r\n\r\n");
}

TEST(ReasonPhrase, OneNamePerStatus)
{
    EXPECT_STREQ(reason_phrase(413), "Content Too Large");
    EXPECT_STREQ(reason_phrase(405), "Method Not Allowed");
    EXPECT_STREQ(reason_phrase(431), "Request Header Fields Too Large");
    EXPECT_STREQ(reason_phrase(299), "Unknown");
    for (const StatusReason& a : k_status_reasons)
        for (const StatusReason& b : k_status_reasons)
            EXPECT_TRUE(&a == &b || a.status != b.status) << a.status;
}

// ---- the route table --------------------------------------------------------------

ByteSpan span(const char* text) { return { text, (i64)strlen(text) }; }

TEST(MatchRoute, EveryRowIsReachedByItsOwnMethodAndPath)
{
    RouteRows table = route_rows();
    ASSERT_GT(table.count, 0);
    for (i64 i = 0; i < table.count; i++) {
        const Route& row = table.rows[i];
        const char* method = row.method != nullptr ? row.method : "PATCH";
        RouteMatch match = match_route(span(method), span(row.path));
        EXPECT_EQ(match.route, &row) << method << " " << row.path;
        EXPECT_TRUE(match.path_known) << row.path;
    }
}

TEST(MatchRoute, AgentsReachTheirOwnRoutesOnly)
{
    std::set<std::string> open;
    RouteRows table = route_rows();
    for (i64 i = 0; i < table.count; i++)
        if (table.rows[i].open_to_agents)
            open.insert(std::string(table.rows[i].method ? table.rows[i].method : "*") + " " + table.rows[i].path);
    EXPECT_EQ(open, (std::set<std::string> { "GET /api/health", "POST /api/exec", "POST /api/write", "POST /api/read", "POST /api/list",
                        "POST /api/policy/check", "POST /mcp", "* /mcp", "GET /api/runs", "GET /api/runs/{name}", "DELETE /api/runs/{name}",
                        "GET /api/runs/{name}/events", "POST /api/runs/{name}/stdin" }));
}

TEST(MatchRoute, NearMissesReachNoRoute)
{
    struct Case {
        const char* method;
        const char* path;
        bool path_known;
    };
    for (Case c : {
             Case { "POST", "/api/executioner", false },
             Case { "POST", "/api/exec/", false },
             Case { "GET", "/api/healthcheck-typo", false },
             Case { "GET", "/api/healthz", false },
             Case { "GET", "/favicon.ico", false },
             Case { "GET", "/about", false },
             Case { "DROP", "/x", false },
             Case { "DELETE", "/api/anything", false },
             Case { "DELETE", "/", true },
             Case { "POST", "/api/health", true },
             Case { "GET", "/api/exec", true },
             Case { "HEAD", "/api/health", true },
             Case { "get", "/api/health", true },
             Case { "PUT", "/api/sandbox", true },
             Case { "GET", "/API/HEALTH", false },
             Case { "POST", "/mcpx", false },
         }) {
        RouteMatch match = match_route(span(c.method), span(c.path));
        EXPECT_EQ(match.route, nullptr) << c.method << " " << c.path;
        EXPECT_EQ(match.path_known, c.path_known) << c.method << " " << c.path;
    }
}

std::string allow(const char* path)
{
    char out[k_allow_max + 1];
    i64 n = build_allow(out, span(path));
    EXPECT_EQ(out[n], 0);
    return std::string(out, n);
}

TEST(BuildAllow, ListsThePathsMethodsInTableOrder)
{
    EXPECT_EQ(allow("/api/policy"), "GET, POST");
    EXPECT_EQ(allow("/api/health"), "GET");
    EXPECT_EQ(allow("/api/sandbox"), "DELETE");
    EXPECT_EQ(allow("/api/agents/bot-1"), "DELETE");
    EXPECT_EQ(allow("/api/agents/bot-1/profile"), "POST");
    EXPECT_EQ(allow("/api/agents"), "GET");
    EXPECT_EQ(allow("/mcp"), "POST");
    EXPECT_EQ(allow("/nowhere"), "");
}

// A row's "{name}" takes one segment of at least a byte.
TEST(MatchRoute, ANamedSegmentTakesOneSegment)
{
    RouteMatch match = match_route(span("DELETE"), span("/api/agents/bot%201"));
    ASSERT_NE(match.route, nullptr);
    EXPECT_STREQ(match.route->path, "/api/agents/{name}");
    ByteSpan name = route_parameter(*match.route, span("/api/agents/bot%201"));
    EXPECT_EQ(std::string(name.ptr, name.len), "bot%201");
    for (const char* path : { "/api/agents/", "/api/agents/a/b", "/api/agentsx", "/api/agent/x" })
        EXPECT_EQ(match_route(span("DELETE"), span(path)).route, nullptr) << path;
    EXPECT_TRUE(match_route(span("GET"), span("/api/agents/x")).path_known);
    EXPECT_EQ(match_route(span("GET"), span("/api/agents/x")).route, nullptr);
}

// A "{name}" inside a path: the segment must be followed by the row's fixed suffix, and the
// shorter row does not take the longer path (nor the reverse).
TEST(MatchRoute, ANamedSegmentMayBeFollowedByAFixedSuffix)
{
    RouteMatch match = match_route(span("POST"), span("/api/agents/bot%201/profile"));
    ASSERT_NE(match.route, nullptr);
    EXPECT_STREQ(match.route->path, "/api/agents/{name}/profile");
    ByteSpan name = route_parameter(*match.route, span("/api/agents/bot%201/profile"));
    EXPECT_EQ(std::string(name.ptr, name.len), "bot%201");
    EXPECT_EQ(match_route(span("DELETE"), span("/api/agents/bot/profile")).route, nullptr);
    EXPECT_TRUE(match_route(span("DELETE"), span("/api/agents/bot/profile")).path_known);
    EXPECT_STREQ(match_route(span("DELETE"), span("/api/agents/profile")).route->path, "/api/agents/{name}");
    EXPECT_EQ(match_route(span("POST"), span("/api/agents/profile")).route, nullptr);
    for (const char* path : { "/api/agents//profile", "/api/agents/a/b/profile", "/api/agents/a/profilex", "/api/agents/a/profile/",
             "/api/agents/a/Profile", "/api/agents/a/prof" }) {
        EXPECT_EQ(match_route(span("POST"), span(path)).route, nullptr) << path;
        EXPECT_FALSE(match_route(span("POST"), span(path)).path_known) << path;
    }
    RouteMatch run = match_route(span("POST"), span("/api/runs/12/stdin"));
    ASSERT_NE(run.route, nullptr);
    EXPECT_STREQ(run.route->path, "/api/runs/{name}/stdin");
    ByteSpan id = route_parameter(*run.route, span("/api/runs/12/stdin"));
    EXPECT_EQ(std::string(id.ptr, id.len), "12");
    EXPECT_STREQ(match_route(span("GET"), span("/api/runs/12/events")).route->path, "/api/runs/{name}/events");
    EXPECT_STREQ(match_route(span("GET"), span("/api/runs/12")).route->path, "/api/runs/{name}");
    for (const char* path : { "/api/runs//stdin", "/api/runs/1/2/stdin", "/api/runs/stdin", "/api/runs/1/stdinx", "/api/runs/1/" })
        EXPECT_EQ(match_route(span("POST"), span(path)).route, nullptr) << path;
    EXPECT_EQ(allow("/api/runs/1/stdin"), "POST");
    EXPECT_EQ(allow("/api/runs/1"), "GET, DELETE");
}

// route_request against a socket pair: the exact answer, and what the request changed.
struct RouteRequest : FreshServer {
    int pair[2] = { -1, -1 };
    void SetUp() override
    {
        FreshServer::SetUp();
        state.global_rate_limit = 1000000;
        state.audit_fd = open("/dev/null", O_WRONLY);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    }
    void TearDown() override
    {
        close(pair[0]);
        close(pair[1]);
        close((int)state.audit_fd);
        FreshServer::TearDown();
    }
    // The answer's status line, Allow header (if any) and body.
    std::string route(const std::string& line, const std::string& auth = "Basic dGVyb3g6d2lja2VycG9k", const std::string& body = "")
    {
        std::string length = body.empty() ? "" : "\r\nContent-Length: " + std::to_string(body.size());
        std::string req = line + length + "\r\nAuthorization: " + auth + "\r\n\r\n" + body;
        Frame frame = frame_request(req.data(), (i64)req.size(), request_body_limit(k_default_max_file_bytes));
        EXPECT_EQ(frame.state, k_frame_complete) << line;
        route_request(pair[0], frame.request);
        std::string raw;
        char buf[65536];
        for (i64 n; (n = recv(pair[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0;)
            raw.append(buf, n);
        std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
        std::string out = head.substr(0, head.find("\r\n"));
        size_t allow = head.find("\r\nAllow: ");
        if (allow != std::string::npos)
            out += " [" + head.substr(allow + 2, head.find("\r\n", allow + 2) - allow - 2) + "]";
        return out + " " + raw.substr(raw.find("\r\n\r\n") + 4);
    }
};

constexpr char k_unknown[] = R"(HTTP/1.1 404 Not Found {"ok":false,"error":"unknown endpoint"})";

TEST_F(RouteRequest, UnknownPathIs404AndKnownPathWithAnotherMethodIs405WithAllow)
{
    EXPECT_EQ(route("GET /favicon.ico HTTP/1.1"), k_unknown);
    EXPECT_EQ(route("GET /api/healthcheck-typo HTTP/1.1"), k_unknown);
    EXPECT_EQ(route("POST /api/executioner HTTP/1.1"), k_unknown);
    EXPECT_EQ(route("PUT /api/policy HTTP/1.1"),
        R"(HTTP/1.1 405 Method Not Allowed [Allow: GET, POST] {"ok":false,"error":"method not allowed"})");
    EXPECT_EQ(route("HEAD /api/health HTTP/1.1"),
        R"(HTTP/1.1 405 Method Not Allowed [Allow: GET] {"ok":false,"error":"method not allowed"})");
    EXPECT_EQ(route("GET /mcp?session=1 HTTP/1.1"),
        R"(HTTP/1.1 405 Method Not Allowed [Allow: POST] {"ok":false,"error":"use POST for MCP messages; this server offers no event stream"})");
    EXPECT_EQ(route("OPTIONS /anything?at=all HTTP/1.1", "none"), "HTTP/1.1 200 OK {}");
}

TEST_F(RouteRequest, OnlyDeleteOfTheSandboxResets)
{
    state.total_execs = 7;
    EXPECT_EQ(route("DELETE /api/anything HTTP/1.1"), k_unknown);
    EXPECT_EQ(route("DROP /x HTTP/1.1"), k_unknown);
    EXPECT_EQ(route("POST /api/sandbox HTTP/1.1"), R"(HTTP/1.1 405 Method Not Allowed [Allow: DELETE] {"ok":false,"error":"method not allowed"})");
    EXPECT_EQ(route("DELETE / HTTP/1.1"), R"(HTTP/1.1 405 Method Not Allowed [Allow: GET] {"ok":false,"error":"method not allowed"})");
    EXPECT_EQ(state.total_execs, 7);
    EXPECT_EQ(route("DELETE /api/sandbox HTTP/1.1"), R"(HTTP/1.1 200 OK {"ok":true,"message":"sandbox reset"})");
    EXPECT_EQ(state.total_execs, 0);
}

TEST_F(RouteRequest, PageAndReportsAtTheirExactPaths)
{
    EXPECT_EQ(route("GET / HTTP/1.1").substr(0, 24), "HTTP/1.1 200 OK <!DOCTYP");
    EXPECT_EQ(route("GET /index.html HTTP/1.1").substr(0, 24), "HTTP/1.1 200 OK <!DOCTYP");
    EXPECT_EQ(route("GET /api/health?verbose=1 HTTP/1.1").substr(0, 26), R"(HTTP/1.1 200 OK {"status":)");
    EXPECT_EQ(route("GET /api/audit?agent=nobody&limit=3&offset=2 HTTP/1.1"),
        R"(HTTP/1.1 200 OK {"entries":[],"total":0,"matched":0,"returned":0,"offset":2})");
    EXPECT_EQ(route("GET /api/audit?agent=" + std::string(k_audit_filter_size + 1, 'x') + " HTTP/1.1"),
        R"(HTTP/1.1 400 Bad Request {"ok":false,"error":"agent filter too long"})");
    EXPECT_EQ(route("GET /api/audit?order=random HTTP/1.1"), R"(HTTP/1.1 400 Bad Request {"ok":false,"error":"order must be oldest or newest"})");
}

// The MCP transport's event stream is refused to everyone alike, with nothing audited.
TEST_F(RouteRequest, EveryCallerGets405ForTheMcpStreamAndNoAuditEntry)
{
    std::string file = "coder:tok-1\n";
    apply_agent_tokens_text(file.data(), (i64)file.size(), { state.bearer_token, state.bearer_token_len });
    constexpr char refused[] =
        R"(HTTP/1.1 405 Method Not Allowed [Allow: POST] {"ok":false,"error":"use POST for MCP messages; this server offers no event stream"})";
    for (const char* auth : { "Bearer tok-1", "Basic dGVyb3g6d2lja2VycG9k", "Bearer wrong", "none" })
        for (const char* line : { "GET /mcp HTTP/1.1", "DELETE /mcp HTTP/1.1\r\nSec-Fetch-Mode: navigate" })
            EXPECT_EQ(route(line, auth), refused) << auth << " " << line;
    EXPECT_EQ(state.audit_count, 0);
    EXPECT_EQ(route("POST /mcp HTTP/1.1", "none").substr(0, 25), "HTTP/1.1 401 Unauthorized");
    apply_agent_tokens_text("", 0, { state.bearer_token, state.bearer_token_len });
}

TEST_F(RouteRequest, DeleteOfOneAgentResetsItAlone)
{
    i64 bot = register_agent("bot 1", 5);
    i64 other = register_agent("other", 5);
    agent_record(bot)->execs = 3;
    agent_record(bot)->token_budget = 40;
    agent_record(other)->execs = 2;
    EXPECT_EQ(route("DELETE /api/agents/bot%201 HTTP/1.1"), R"(HTTP/1.1 200 OK {"ok":true,"agent":"bot 1","runs_cancelled":0})");
    EXPECT_EQ(agent_record(bot)->execs, 0u);
    EXPECT_EQ(agent_record(bot)->token_budget, 40u);
    EXPECT_EQ(agent_record(other)->execs, 2u);
    EXPECT_EQ(find_agent("bot 1", 5), bot);
    std::string entry(state.audit_ring + (state.audit_next - 1) % state.audit_capacity * state.audit_entry_size);
    EXPECT_EQ(entry.substr(entry.find(']') + 2),
        "[bot 1] AGENT RESET \"runs_cancelled=0 execs=3 blocked=0 bytes=0 tokens_in=0 tokens_out=0\" exit=0 dur=0ms\n");
    EXPECT_EQ(route("DELETE /api/agents/nobody%3Chere%3E HTTP/1.1"),
        R"(HTTP/1.1 404 Not Found {"ok":false,"error":"no such agent: nobody<here>"})");
    EXPECT_EQ(route("DELETE /api/agents/" + std::string(65, 'x') + " HTTP/1.1"),
        R"(HTTP/1.1 400 Bad Request {"ok":false,"error":"agent name too long"})");
    EXPECT_EQ(route("GET /api/agents/bot HTTP/1.1"), R"(HTTP/1.1 405 Method Not Allowed [Allow: DELETE] {"ok":false,"error":"method not allowed"})");
    EXPECT_EQ(route("DELETE /api/agents/bot HTTP/1.1", "Bearer lanternfish-bearer-0000").substr(0, 22), "HTTP/1.1 404 Not Found");
}

// The admin sets or clears one agent's profile; a name not yet seen is registered, and an
// agent with a profile of its own keeps it through its reset.
TEST_F(RouteRequest, AgentProfileRouteSetsAndClearsOneAgentsProfile)
{
    auto post = [&](const std::string& path, const std::string& body) {
        return route("POST " + path + " HTTP/1.1", "Basic dGVyb3g6d2lja2VycG9k", body);
    };
    i64 other = register_agent("other", 5);
    std::string set = post("/api/agents/bot%201/profile", R"({"profile":"permissive"})");
    EXPECT_EQ(set.substr(0, set.find(R"(,"persisted")")), R"(HTTP/1.1 200 OK {"ok":true,"agent":"bot 1","profile":"permissive","own":true,)"
        R"("timeout_ms":300000,"max_mem_mb":1024,"max_cpu_sec":300,"max_procs":50,"max_fsize":104857600,"max_nofile":256)");
    EXPECT_NE(set.find(R"("persisted":false,"reason":"no file holds an agent's profile)"), std::string::npos);
    i64 bot = find_agent("bot 1", 5);
    ASSERT_GE(bot, 0);
    EXPECT_EQ(agent_run_limits(bot).profile, 2);
    EXPECT_EQ(agent_run_limits(other).profile, 0);
    EXPECT_FALSE(agent_evictable(bot));
    std::string entry(state.audit_ring + (state.audit_next - 1) % state.audit_capacity * state.audit_entry_size);
    EXPECT_EQ(entry.substr(entry.find(']') + 2), "[bot 1] CONFIG OK \"agent_profile permissive\" exit=2 dur=0ms\n");
    auto head = [](const std::string& answer) { return answer.substr(0, answer.find(R"(,"max_mem_mb")")); };
    EXPECT_EQ(head(post("/api/agents/bot%201/profile", R"({"profile":1})")),
        R"(HTTP/1.1 200 OK {"ok":true,"agent":"bot 1","profile":"moderate","own":true,"timeout_ms":30000)");
    EXPECT_EQ(route("DELETE /api/agents/bot%201 HTTP/1.1").substr(0, 16), "HTTP/1.1 200 OK ");
    EXPECT_EQ(agent_run_limits(bot).profile, 1);
    apply_profile(2);
    EXPECT_EQ(head(post("/api/agents/bot%201/profile", R"({"profile": null})")),
        R"(HTTP/1.1 200 OK {"ok":true,"agent":"bot 1","profile":"permissive","own":false,"timeout_ms":300000)");
    EXPECT_EQ(agent_record(bot)->own_profile, k_no_own_profile);
    EXPECT_TRUE(agent_evictable(bot));
    constexpr char invalid[] = R"(HTTP/1.1 400 Bad Request {"ok":false,"error":"profile must be strict, moderate, permissive, 0, 1, 2 or null"})";
    for (const char* body : { R"({"profile":3})", R"({"profile":"Strict"})", R"({"profile":"strictly"})", R"({"profile":true})", R"({"profile":1.5})" })
        EXPECT_EQ(post("/api/agents/bot/profile", body), invalid) << body;
    EXPECT_EQ(post("/api/agents/bot/profile", "{}"),
        R"~(HTTP/1.1 400 Bad Request {"ok":false,"error":"missing profile (strict, moderate, permissive, 0, 1, 2, or null for the global profile)"})~");
    EXPECT_EQ(post("/api/agents/a%0Ab/profile", R"({"profile":0})"),
        R"(HTTP/1.1 400 Bad Request {"ok":false,"error":"agent name must be printable text"})");
    EXPECT_EQ(find_agent("bot", 3), -1);
    EXPECT_EQ(route("GET /api/agents/bot/profile HTTP/1.1"),
        R"(HTTP/1.1 405 Method Not Allowed [Allow: POST] {"ok":false,"error":"method not allowed"})");
}

TEST_F(RouteRequest, AgentTokensReachTheirRoutesOnly)
{
    std::string file = "coder:tok-1\n";
    apply_agent_tokens_text(file.data(), (i64)file.size(), { state.bearer_token, state.bearer_token_len });
    constexpr char refused[] = R"(HTTP/1.1 403 Forbidden {"ok":false,"error":"an agent token cannot use this endpoint"})";
    EXPECT_EQ(route("GET /api/health HTTP/1.1", "Bearer tok-1").substr(0, 16), "HTTP/1.1 200 OK ");
    EXPECT_EQ(route("GET /api/healthz HTTP/1.1", "Bearer tok-1"), refused);
    EXPECT_EQ(route("GET / HTTP/1.1", "Bearer tok-1"), refused);
    EXPECT_EQ(route("DELETE /api/sandbox HTTP/1.1", "Bearer tok-1"), refused);
    EXPECT_EQ(route("POST /api/agents/coder/profile HTTP/1.1", "Bearer tok-1"), refused);
    EXPECT_EQ(route("GET /api/exec HTTP/1.1", "Bearer tok-1"), refused);
    EXPECT_EQ(route("PUT /mcp HTTP/1.1", "Bearer tok-1").substr(0, 24), "HTTP/1.1 405 Method Not ");
    apply_agent_tokens_text("", 0, { state.bearer_token, state.bearer_token_len });
}

// The window of each credential: the admin's own, each agent token's, each X-Agent name's
// under the admin's credential; strangers share one.
TEST_F(RouteRequest, EachCredentialHasItsOwnRequestWindow)
{
    request_windows_clear();
    state.global_rate_limit = 2;
    std::string file = "coder:tok-1\ntester:tok-2\n";
    apply_agent_tokens_text(file.data(), (i64)file.size(), { state.bearer_token, state.bearer_token_len });
    constexpr char refused[] = R"(HTTP/1.1 429 Too Many Requests {"ok":false,"error":"rate limit exceeded"})";
    auto status = [&](const std::string& auth, const std::string& agent = "") {
        std::string line = "GET /api/health HTTP/1.1";
        if (!agent.empty())
            line += "\r\nX-Agent: " + agent;
        std::string answer = route(line, auth);
        return answer.rfind(refused, 0) == 0 ? std::string("429") : answer.substr(9, 3);
    };
    // The window is the calendar second; a test that crosses into the next one starts over.
    for (i64 attempt = 0; attempt < 3; attempt++) {
        request_windows_clear();
        time_t second = time(nullptr);
        std::string seen;
        for (const char* agent : { "a", "a", "a", "b", "b" })
            seen += status("Basic dGVyb3g6d2lja2VycG9k", agent) + " ";
        for (const char* auth : { "Basic dGVyb3g6d2lja2VycG9k", "Bearer lanternfish-bearer-0000", "Basic dGVyb3g6d2lja2VycG9k" })
            seen += status(auth) + " ";
        for (const char* auth : { "Bearer tok-1", "Bearer tok-1", "Bearer tok-1", "Bearer tok-2" })
            seen += status(auth, "a") + " ";
        for (const char* auth : { "none", "Basic bad", "Bearer bad" })
            seen += status(auth) + " ";
        if (time(nullptr) != second)
            continue;
        // The admin's Basic and Bearer credentials are one admin; a token's X-Agent is ignored.
        EXPECT_EQ(seen, "200 200 429 200 200 200 200 429 200 200 429 200 401 401 429 ");
        break;
    }
    apply_agent_tokens_text("", 0, { state.bearer_token, state.bearer_token_len });
}

// A request whose body is still to come is refused by its header when no body could save it.
TEST_F(RouteRequest, RefusedBeforeTheBodyOnlyWhenNoBodyCouldHelp)
{
    auto early = [&](const std::string& head) {
        Frame frame = frame_request(head.data(), (i64)head.size(), request_body_limit(k_default_max_file_bytes));
        EXPECT_EQ(frame.state, k_frame_incomplete) << head;
        bool refused = refuse_before_body(pair[0], frame.request);
        std::string raw;
        char buf[4096];
        for (i64 n; (n = recv(pair[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0;)
            raw.append(buf, n);
        return std::to_string(refused) + " " + raw.substr(0, raw.find("\r\n"));
    };
    std::string tail = "Content-Length: 100\r\n\r\n{";
    EXPECT_EQ(early("POST /api/exec HTTP/1.1\r\n" + tail), "1 HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(early("POST /api/exec HTTP/1.1\r\nAuthorization: Basic bad\r\n" + tail), "1 HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(early("POST /api/exec HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Basic dGVyb3g6d2lja2VycG9k\r\n" + tail),
        "1 HTTP/1.1 421 Misdirected Request");
    EXPECT_EQ(early("POST /api/exec HTTP/1.1\r\nAuthorization: Basic dGVyb3g6d2lja2VycG9k\r\n" + tail), "0 ");
    EXPECT_EQ(early("OPTIONS /api/exec HTTP/1.1\r\n" + tail), "0 ");
}

// The OpenAPI description lists exactly the table's routes: each path at its indent, and
// under it each method the table gives the path (lower case, as OpenAPI spells them).
std::string openapi_text()
{
    std::string here = __FILE__;
    std::ifstream file(here.substr(0, here.rfind("tests/unit/server/")) + "docs/openapi.json");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::map<std::string, std::set<std::string>> documented_routes(const std::string& doc)
{
    std::map<std::string, std::set<std::string>> routes;
    size_t paths = doc.find("\n  \"paths\": {\n");
    size_t end = doc.find("\n  },\n", paths);
    std::string current;
    std::istringstream lines(doc.substr(paths, end - paths));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("    \"/", 0) == 0)
            current = line.substr(5, line.find('"', 5) - 5);
        else if (line.rfind("      \"", 0) == 0 && line[6] == '"' && line[7] != '/')
            routes[current].insert(line.substr(7, line.find('"', 7) - 7));
    }
    return routes;
}

TEST(RouteTable, OpenApiDescribesEveryRouteAndNoOther)
{
    std::string doc = openapi_text();
    ASSERT_NE(doc.find("\"openapi\""), std::string::npos);
    std::map<std::string, std::set<std::string>> table;
    RouteRows rows = route_rows();
    for (i64 i = 0; i < rows.count; i++) {
        std::string method = rows.rows[i].method ? rows.rows[i].method : "";
        for (char& c : method)
            c = (char)tolower(c);
        if (!method.empty())
            table[rows.rows[i].path].insert(method);
    }
    EXPECT_EQ(documented_routes(doc), table);
}

} // namespace
