#pragma once
// Starts tests/support/fixture_server.py on an ephemeral loopback port over a
// temporary folder; the test writes the route table and reads what was received.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef TAVORI_TEST_SUPPORT_DIR
#error "TAVORI_TEST_SUPPORT_DIR must name tests/support"
#endif

namespace tavori::test {

// A fresh temporary folder, removed with its contents when the record goes.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() /
               ("tavori-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct FixtureServer {
    TempDir dir;
    pid_t pid = -1;
    int port = 0;

    bool tls = false;

    // With a certificate and key (PEM files) it answers HTTPS.
    explicit FixtureServer(const std::string& cert = "", const std::string& key = "")
        : tls(!cert.empty()) {
        // Loopback fixtures are never reached through a proxy of the environment.
        ::setenv("no_proxy", "127.0.0.1,localhost", 0);
        set_routes(nlohmann::json::object());
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            const std::string script = std::string(TAVORI_TEST_SUPPORT_DIR) + "/fixture_server.py";
            const std::string folder = dir.path.string();
            if (cert.empty())
                ::execl("/usr/bin/python3", "python3", script.c_str(), folder.c_str(), nullptr);
            else
                ::execl("/usr/bin/python3", "python3", script.c_str(), folder.c_str(), cert.c_str(),
                        key.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        FILE* f = ::fdopen(fds[0], "r");
        if (!f || std::fscanf(f, "%d", &port) != 1)
            throw std::runtime_error("fixture server did not start");
        std::fclose(f);
    }
    ~FixtureServer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    std::string url(const std::string& target) const {
        return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port) + target;
    }
    void set_routes(const nlohmann::json& routes) {
        write_file(dir.path / "routes.json.tmp", routes.dump());
        std::filesystem::rename(dir.path / "routes.json.tmp", dir.path / "routes.json");
    }
    // Raw request heads in arrival order.
    std::vector<std::string> request_heads() const {
        std::vector<std::string> heads;
        std::ifstream in(dir.path / "requests.jsonl");
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                heads.push_back(nlohmann::json::parse(line).at("head").get<std::string>());
        return heads;
    }
    // The client port of each request, in arrival order.
    std::vector<int> request_ports() const {
        std::vector<int> ports;
        std::ifstream in(dir.path / "requests.jsonl");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) ports.push_back(nlohmann::json::parse(line).at("port").get<int>());
        return ports;
    }
    void clear_requests() { std::filesystem::remove(dir.path / "requests.jsonl"); }
    // Lets the bodies of hold_body routes go.
    void release_bodies() { write_file(dir.path / "release", ""); }
};

// A Latin-1 string for the route table: each byte becomes the code point of the same value.
inline std::string latin1(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A header list for the route table (an array of [name, value], so names may repeat).
inline nlohmann::json fields(const std::vector<std::pair<std::string, std::string>>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [name, value] : list) out.push_back(nlohmann::json::array({name, value}));
    return out;
}

// "Name: value" lines of a raw request head, after the request line.
inline std::vector<std::pair<std::string, std::string>> head_fields(const std::string& head) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        fields.emplace_back(line.substr(0, colon), value);
    }
    return fields;
}

}  // namespace tavori::test
