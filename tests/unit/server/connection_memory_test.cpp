// The arena size is computed, not measured; these tests build the largest answers in an
// arena of exactly that size, the way the server does, and check that they fit.
#include "admin/mcp_endpoint.h"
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

// The largest exec answer: the longest output the server keeps, every byte a control
// byte that escapes to six, built in the blocks /api/exec takes, in its order.
void largest_exec_route(int conn, const char*, i64)
{
    char* cmd = (char*)heap_alloc(k_cmd_buffer);
    char* name = (char*)heap_alloc(k_agent_name_max + 1);
    char* output = (char*)heap_alloc(k_output_buffer);
    char* body = (char*)heap_alloc(k_exec_body_size);
    ASSERT_TRUE(cmd && name && output && body);
    fill_bytes(output, 1, k_output_capacity - 1);
    i64 len = build_exec_body(body, output, k_output_capacity - 1, -9223372036854775807L, 9223372036854775807L);
    ASSERT_LE(len, k_exec_answer_max);
    send_json(conn, 200, "OK", body, len);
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

TEST(ConnectionArena, HoldsTheLargestToolCallThroughMcp)
{
    if (!heap.heap_base)
        heap_init();
    HeapArena arena {};
    ASSERT_TRUE(arenas_reserve(&arena, 1, connection_arena_size()));
    // The largest request the framing admits, its body a tools/call whose command fills it.
    std::string head = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic dGVyb3g6d2lja2VycG9k\r\n"
                       "Content-Type: application/json\r\nContent-Length: ";
    std::string open = R"({"jsonrpc":"2.0","id":"call-1","method":"tools/call","params":{"name":"execute_command","arguments":{"command":")";
    std::string tail = R"("}}})";
    i64 body_len = k_body_max;
    std::string body = open + std::string((size_t)(body_len - (i64)open.size() - (i64)tail.size()), 'a') + tail;
    std::string req = head + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(frame_request(req.data(), (i64)req.size()).state, k_frame_complete);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Answer answer(pair[1]);
    heap_enter(&arena);
    char* request = (char*)heap_alloc(k_request_buffer);
    ASSERT_NE(request, nullptr);
    copy_bytes(request, req.data(), (i64)req.size());
    handle_mcp(pair[0], request, (i64)req.size(), largest_exec_route);
    heap_leave();
    close(pair[0]);
    answer.reader.join();
    close(pair[1]);

    ASSERT_EQ(answer.bytes.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer.bytes.substr(0, 300);
    std::string escaped;
    for (int i = 0; i < 64; i++)
        escaped += "\\u0001";
    EXPECT_NE(answer.bytes.find(R"({"jsonrpc":"2.0","id":"call-1","result":{"content":[{"type":"text","text":")" + escaped),
        std::string::npos);
    EXPECT_NE(answer.bytes.find(R"(,"isError":false}})"), std::string::npos);
    EXPECT_LE(arena_used(&arena), connection_arena_size());
    arena_reset(&arena);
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
