// The arena size is computed, not measured; these tests build the largest answers in an
// arena of exactly that size, the way the server does, and check that they fit.
#include "admin/file_read.h"
#include "admin/mcp_endpoint.h"
#include "core/state.h"
#include "exec/exec_endpoint.h"
#include "runtime/heap.h"
#include "server/connection_memory.h"
#include "server/request_framing.h"
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The largest exec answer, built in every block /api/exec may take, in its order: both
// streams at their longest, every byte a control byte that escapes to six, every flag, the
// longest call name and sixteen ignored names of control bytes.
void largest_exec_route(int conn, const char*, i64)
{
    char* cmd = (char*)heap_alloc((u64)state.max_cmd_bytes + 1);
    char* name = (char*)heap_alloc(k_agent_name_max + 1);
    char* message = (char*)heap_alloc(k_field_message_max);
    IgnoredFields* ignored = (IgnoredFields*)heap_alloc(sizeof(IgnoredFields));
    char* fields = (char*)heap_alloc(k_exec_fields_memory);
    i64 stream = capture_buffer_size(state.max_output_bytes);
    char* out = (char*)heap_alloc((u64)stream);
    char* err = (char*)heap_alloc((u64)stream);
    char* body = (char*)heap_alloc((u64)exec_answer_max());
    ASSERT_TRUE(cmd && name && message && ignored && fields && out && err && body);
    fill_bytes(out, 1, stream);
    fill_bytes(err, 1, stream);
    for (i64 i = 0; i < k_ignored_names_max; i++) {
        fill_bytes(ignored->names[i], 1, k_ignored_name_max);
        ignored->lens[i] = k_ignored_name_max;
    }
    ignored->count = k_ignored_names_max;
    ignored->more = k_i64_max;
    static const char call[k_killed_call_max + 1] = "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
                                                    "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01";
    RunResult run {};
    run.started = true;
    run.stdout_stream = { stream, k_i64_max, true };
    run.stderr_stream = { stream, k_i64_max, true };
    run.exit_code = -9223372036854775807L;
    run.duration_ms = 9223372036854775807L;
    run.timed_out = true;
    run.verdict = k_run_seccomp;
    run.killed_call = call;
    i64 len = build_exec_body(body, { { out, stream }, { err, stream }, &run, ignored });
    ASSERT_LE(len, exec_answer_max());
    send_json(conn, 200, "OK", body, len);
}

// The largest read answer: a file of max_file_bytes as base64, built in the blocks
// /api/read takes, in its order.
void largest_read_route(int conn, const char*, i64)
{
    i64 file_max = state.max_file_bytes;
    char* path = (char*)heap_alloc(k_agent_path_max + 1);
    char* name = (char*)heap_alloc(k_agent_name_max + 1);
    char* content = (char*)heap_alloc((u64)file_max);
    char* answer = (char*)heap_alloc((u64)read_answer_size(file_max));
    ASSERT_TRUE(path && name && content && answer);
    fill_bytes(path, '\x01', k_agent_path_max);
    fill_bytes(content, '\xff', file_max);
    ReadRequest r { { path, k_agent_path_max }, 9223372036854775807L, -1, true };
    i64 escaped = 0;
    i64 len = build_read_answer(answer, file_max, r, 9223372036854775807L, content, file_max, false, &escaped);
    ASSERT_GT(len, 0);
    ASSERT_LE(len, read_answer_size(file_max));
    send_json(conn, 200, "OK", answer, len);
}

struct Answer {
    std::string bytes;
    std::thread reader;
    explicit Answer(int fd)
        : reader([this, fd] {
            char buf[65536];
            for (;;) {
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n <= 0)
                    return;
                bytes.append(buf, (size_t)n);
            }
        })
    {
    }
};

// Runs one tools/call whose argument fills the largest body the framing admits through
// route in an arena of exactly the computed size; returns the answer.
std::string largest_tool_call(const char* tool, const char* argument, RouteHandler route)
{
    if (!heap.heap_base)
        heap_init();
    HeapArena arena {};
    EXPECT_TRUE(arenas_reserve(&arena, 1, connection_arena_size()));
    std::string head = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic dGVyb3g6d2lja2VycG9k\r\n"
                       "Content-Type: application/json\r\nContent-Length: ";
    std::string open = std::string(R"({"jsonrpc":"2.0","id":"call-1","method":"tools/call","params":{"name":")") + tool + R"(","arguments":{")"
        + argument + R"(":")";
    std::string tail = R"("}}})";
    i64 body_len = request_body_max();
    std::string body = open + std::string((size_t)(body_len - (i64)open.size() - (i64)tail.size()), 'a') + tail;
    std::string req = head + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(frame_request(req.data(), (i64)req.size(), request_body_max()).state, k_frame_complete);

    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Answer answer(pair[1]);
    heap_enter(&arena);
    char* request = (char*)heap_alloc((u64)request_buffer_size());
    EXPECT_NE(request, nullptr);
    copy_bytes(request, req.data(), (i64)req.size());
    handle_mcp(pair[0], request, (i64)req.size(), route);
    heap_leave();
    close(pair[0]);
    answer.reader.join();
    close(pair[1]);
    EXPECT_LE(arena_used(&arena), connection_arena_size());
    arena_reset(&arena);
    return answer.bytes;
}

// The sizes follow the configuration; a smaller max_output_bytes and max_file_bytes than
// the defaults keep the test quick, and the computation is the one the server makes.
TEST(ConnectionArena, HoldsTheLargestToolCallThroughMcp)
{
    state_init_defaults();
    state.max_output_bytes = 65536;
    state.max_file_bytes = 65536;
    std::string answer = largest_tool_call("execute_command", "command", largest_exec_route);
    ASSERT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer.substr(0, 300);
    std::string escaped;
    for (int i = 0; i < 64; i++)
        escaped += "\\u0001";
    EXPECT_NE(answer.find(R"({"jsonrpc":"2.0","id":"call-1","result":{"content":[{"type":"text","text":")" + escaped), std::string::npos);
    EXPECT_NE(answer.find(R"(,"isError":false}})"), std::string::npos);
    state_init_defaults();
}

TEST(ConnectionArena, HoldsTheLargestFileReadThroughMcpForEveryFileLimit)
{
    for (i64 file_max : { (i64)4096, (i64)8388608 }) {
        state_init_defaults();
        state.max_file_bytes = file_max;
        std::string answer = largest_tool_call("read_file", "path", largest_read_route);
        ASSERT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer.substr(0, 300);
        EXPECT_NE(answer.find(R"("encoding":"base64","content":"/////)"), std::string::npos);
        EXPECT_NE(answer.find(R"(,"isError":false}})"), std::string::npos);
    }
    state_init_defaults();
}

TEST(ConnectionArena, RequestAndRoutesFollowTheFileLimit)
{
    state_init_defaults();
    i64 small = connection_arena_size();
    EXPECT_EQ(request_body_max(), 196608 + 11184812);
    state.max_file_bytes = 67108864;
    EXPECT_EQ(request_buffer_size(), 8192 + 196608 + 89478488 + 1);
    EXPECT_GT(connection_arena_size(), small + 2 * 89478488);
    state_init_defaults();
}

TEST(ConnectionArena, IsTheLargestRouteInWholePages)
{
    i64 count = 0;
    const RouteMemory* routes = route_memory_table(&count);
    i64 largest = 0;
    for (i64 i = 0; i < count; i++)
        largest = routes[i].bytes > largest ? routes[i].bytes : largest;
    EXPECT_EQ(connection_arena_size() % k_page_size, 0);
    EXPECT_GE(connection_arena_size(), largest);
    EXPECT_LT(connection_arena_size() - largest, k_page_size);
}

} // namespace
