// What a body may be: deeply nested JSON is refused before any tree of it is
// built, and only an ingest may carry more than a small body.
#include <poll.h>

#include "site/ingest_validation.hpp"
#include "site/site_fixture.hpp"

namespace corvane::site::testing {
namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(NestingTest, DepthIsCountedOutsideStringsOnly) {
    EXPECT_FALSE(nestsDeeperThan(nested(8), 8));
    EXPECT_TRUE(nestsDeeperThan(nested(9), 8));
    EXPECT_FALSE(nestsDeeperThan(R"({"a":"[[[[[[[[[[[[","b":"\"[[[[[[[[[[[["})", 2));
    EXPECT_TRUE(nestsDeeperThan(R"({"a":"\\",)" + nested(3) + "}", 3));
    // Closers without openers do not buy depth.
    EXPECT_TRUE(nestsDeeperThan("]]]]]]" + nested(3), 2));
}

TEST(NestingTest, AnIngestBodyNestedDeeperThanItsFormIsRefusedAsSuch) {
    // A payload whose model is a deep array: well-formed JSON, wrong shape.
    std::string body = payloadJSON({makeSample("m1", "2025-03-10", "placeholder", 1, 1)}).dump();
    const std::string model = "\"placeholder\"";
    body.replace(body.find(model), model.size(), nested(100'000));
    try {
        checkIngestBody(body);
        FAIL() << "accepted";
    } catch (const IngestRejected& rejected) {
        EXPECT_EQ(rejected.status(), 400);
        EXPECT_NE(rejected.description().find("deeper than 8 levels"), std::string::npos) << rejected.description();
    }
}

class BodyLimits : public SiteTest {};

TEST_F(BodyLimits, NestedBodiesAndLargeBodiesOutsideIngestAreRefused) {
    const std::string token = tokenFor("alice");
    // A large heartbeat is refused at its headers: its body is never awaited.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(site->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string head = "POST /api/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
    ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1) << "no answer while the body is still owed";
    char buffer[2048];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(statusOfRaw(std::string(buffer, static_cast<size_t>(n))), 413);

    // A client that sends its large body anyway still reads the refusal.
    for (const size_t size : {20'000, 4'000'000}) {
        auto large = client().Post("/api/heartbeat", bearer(token), std::string(size, ' '), "application/json");
        ASSERT_TRUE(large) << size;
        EXPECT_EQ(large->status, 413) << size;
    }
    for (const char* path : {"/api/heartbeat", "/api/ingest"}) {
        auto deep = client().Post(path, bearer(token), nested(5'000), "application/json");
        ASSERT_TRUE(deep) << path;
        EXPECT_EQ(deep->status, 400) << path;
        EXPECT_NE(deep->body.find("deeper"), std::string::npos) << path << ": " << deep->body;
    }
    // An ordinary heartbeat still passes.
    auto beat = client().Post("/api/heartbeat", bearer(token), R"({"installKey":"k1","platform":"darwin"})",
                              "application/json");
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->status, 200) << beat->body;
}

}  // namespace
}  // namespace corvane::site::testing
