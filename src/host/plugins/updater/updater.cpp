/*
 * Checks for, downloads, verifies and installs updates of the running program. Setup turns the
 * updater config into UpdaterSettings (endpoints and a minisign public key) and keeps them in
 * UpdaterState. check fetches a JSON manifest from the first endpoint that answers, keeps it only
 * when its version is newer than the current one, and registers a PendingUpdate resource. download
 * fetches the package, checks its minisign signature against the configured key, stores the
 * verified bytes in that PendingUpdate and reports progress as events to the window. install then
 * writes those bytes over the running executable.
 */
#include "host/plugins/updater/updater.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/digest.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/text.h"
#include "host/args.h"
#include "host/resources.h"

namespace host {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

std::optional<Bytes> base64_decode(std::string_view text) {
    auto bytes = tavori::base64_decode(text);
    if (!bytes) return std::nullopt;
    return Bytes(bytes->begin(), bytes->end());
}

// Splits on \n and drops one trailing \r from each line. "a\r\nb\n" gives ["a", "b"] with no entry
// for the final newline, while "a\n\nb" keeps the empty middle line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool starts_with_https(const std::string& url) {
    return url.size() > 8 &&
           (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
}

// Keeps letters, digits and "-._~" and writes every other byte as %XX in upper-case hex. A space
// becomes %20 and "+" becomes %2B.
std::string percent_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Matches case-insensitively and resumes after the inserted text, so a replacement that itself
// contains the pattern is not expanded again.
void replace_all_ci(std::string& s, const std::string& what, const std::string& with) {
    for (size_t i = 0; i + what.size() <= s.size();) {
        if (tavori::iequals(std::string_view(s).substr(i, what.size()), what)) {
            s.replace(i, what.size(), with);
            i += with.size();
        } else {
            ++i;
        }
    }
}

// pre holds the dot-separated pre-release identifiers. Build metadata is not kept.
struct Semver {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
};

// Accepts an optional leading v, drops everything from "+", and splits off the pre-release at the
// first "-". "v1.2.3-rc.1+b7" gives 1, 2, 3 and ["rc", "1"].
Result<Semver> parse_semver(std::string_view v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
    if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    std::string_view core = v, pre;
    if (size_t dash = v.find('-'); dash != std::string_view::npos) {
        core = v.substr(0, dash);
        pre = v.substr(dash + 1);
        if (pre.empty()) return tavori::fail("invalid version " + std::string(v));
    }
    Semver s;
    uint64_t* parts[3] = {&s.major, &s.minor, &s.patch};
    for (int i = 0; i < 3; ++i) {
        size_t dot = core.find('.');
        std::string_view num = core.substr(0, dot);
        if (num.empty() || num.size() > 18 ||
            num.find_first_not_of("0123456789") != std::string_view::npos ||
            (i < 2) == (dot == std::string_view::npos))
            return tavori::fail("invalid version " + std::string(v));
        *parts[i] = std::stoull(std::string(num));
        core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
    }
    while (!pre.empty()) {
        size_t dot = pre.find('.');
        std::string_view id = pre.substr(0, dot);
        // An empty identifier, as in "1.0.0-rc..1" or "1.0.0-rc.", is refused.
        if (id.empty()) return tavori::fail("invalid version " + std::string(v));
        s.pre.emplace_back(id);
        pre = dot == std::string_view::npos ? std::string_view() : pre.substr(dot + 1);
    }
    return s;
}

// Returns -1, 0 or 1. Two numeric identifiers compare by length and then digit by digit, so "9" is
// below "10". A numeric identifier is below any alphanumeric one, and two alphanumeric ones
// compare byte by byte.
int compare_ids(const std::string& a, const std::string& b) {
    bool an = a.find_first_not_of("0123456789") == std::string::npos;
    bool bn = b.find_first_not_of("0123456789") == std::string::npos;
    if (an && bn) return a.size() != b.size() ? (a.size() < b.size() ? -1 : 1) : a.compare(b);
    if (an != bn) return an ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0;
}

}  // namespace

// Decodes the first non-empty line that is not an untrusted comment as Base64. The 42 bytes must
// start with the algorithm bytes "Ed", followed by an 8-byte key id and the 32-byte Ed25519 public
// key.
Result<MinisignKey> parse_minisign_key(std::string_view text) {
    std::string_view line;
    for (auto l : lines_of(text)) {
        if (l.starts_with("untrusted comment:") || l.empty()) continue;
        line = l;
        break;
    }
    auto raw = base64_decode(line);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return tavori::fail("invalid minisign public key");
    MinisignKey k;
    std::memcpy(k.id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

// Expects the four lines of a minisign signature file: untrusted comment, Base64 signature,
// trusted comment, Base64 global signature.
Result<void> verify_minisign(const MinisignKey& key, std::span<const uint8_t> data,
                             std::string_view signature_file) {
    auto lines = lines_of(signature_file);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with("trusted comment: "))
        return tavori::fail("invalid signature file");
    auto sig = base64_decode(lines[1]);
    // The decoded signature is 2 algorithm bytes, the 8-byte key id and a 64-byte signature. "ED"
    // signs a 64-byte BLAKE2b hash of the data, and "Ed" signs the data itself.
    if (!sig || sig->size() != 74) return tavori::fail("invalid signature file");
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd'))
        return tavori::fail("unsupported signature algorithm");
    // The key id is compared first, so a package signed with another key gets its own message
    // before any signature check.
    if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0)
        return tavori::fail("the package is signed with another key");
    const unsigned char* signature = sig->data() + 10;
    int rc;
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
    } else {
        rc = crypto_sign_verify_detached(signature, data.data(), data.size(), key.key.data());
    }
    if (rc != 0) return tavori::fail("the package's signature is not valid");
    // The global signature covers the 64 signature bytes followed by the trusted comment text
    // after "trusted comment: " (17 characters). A changed trusted comment is therefore refused
    // even when the package signature matches.
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return tavori::fail("invalid signature file");
    std::string_view comment = lines[2].substr(17);
    Bytes signed_part(signature, signature + 64);
    signed_part.insert(signed_part.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(),
                                    key.key.data()) != 0)
        return tavori::fail("the signature's trusted comment is not valid");
    return {};
}

// Returns -1, 0 or 1 by semantic-version precedence. Either string failing to parse is an error,
// not an ordering.
Result<int> compare_versions(std::string_view a, std::string_view b) {
    auto x = parse_semver(a);
    if (!x) return tl::unexpected(x.error());
    auto y = parse_semver(b);
    if (!y) return tl::unexpected(y.error());
    for (auto [p, q] : {std::pair{x->major, y->major}, {x->minor, y->minor}, {x->patch, y->patch}})
        if (p != q) return p < q ? -1 : 1;
    // A release ranks above any pre-release with the same core: "1.0.0-rc.1" is below "1.0.0".
    if (x->pre.empty() || y->pre.empty())
        return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
    for (size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i)
        if (int c = compare_ids(x->pre[i], y->pre[i]); c != 0) return c;
    // When all shared identifiers match, the longer list ranks higher: "1.0.0-alpha" is below
    // "1.0.0-alpha.1".
    return x->pre.size() == y->pre.size() ? 0 : (x->pre.size() < y->pre.size() ? -1 : 1);
}

// Non-string entries in endpoints are skipped. The pubkey value is Base64 of the whole key file
// text, which is decoded and then parsed as a minisign key.
Result<UpdaterSettings> updater_settings_from(const Json& config, std::string current_version) {
    if (!config.is_object()) return tavori::fail("the updater is not configured");
    UpdaterSettings s;
    s.current_version = std::move(current_version);
    for (const auto& e : config.value("endpoints", Json::array()))
        if (e.is_string()) s.endpoints.push_back(e.get<std::string>());
    if (s.endpoints.empty()) return tavori::fail("the updater has no endpoints");
    if (!config.contains("pubkey") || !config["pubkey"].is_string())
        return tavori::fail("the updater has no public key");
    auto file = base64_decode(config["pubkey"].get<std::string>());
    if (!file) return tavori::fail("invalid updater public key");
    auto key = parse_minisign_key(
        std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    if (!key) return tl::unexpected(key.error());
    s.key = *key;
    return s;
}

// Fills {{target}}, {{arch}} and {{current_version}} with percent-encoded values. Names match in
// any case, and also in the form whose braces are already encoded as %7B%7B and %7D%7D. With
// version "1.0.0+b", ".../{{current_version}}" becomes ".../1.0.0%2Bb".
std::string expand_endpoint(std::string e, const UpdaterSettings& s) {
    for (auto [name, value] : {std::pair<const char*, const std::string*>{"target", &s.target},
                               {"arch", &s.arch},
                               {"current_version", &s.current_version}}) {
        std::string v = percent_encode(*value);
        replace_all_ci(e, std::string("{{") + name + "}}", v);
        replace_all_ci(e, std::string("%7B%7B") + name + "%7D%7D", v);
    }
    return e;
}

// Returns nullopt, not an error, when the offered version is equal to or older than the current
// one, and checks this before looking for a download.
Result<std::optional<UpdateInfo>> parse_manifest(const Json& m, const UpdaterSettings& s) {
    if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
        return tavori::fail("the update manifest has no version");
    UpdateInfo u;
    u.version = m["version"];
    u.current_version = s.current_version;
    auto newer = compare_versions(u.version, s.current_version);
    if (!newer) return tl::unexpected(newer.error());
    if (*newer <= 0) return std::optional<UpdateInfo>();
    const Json* place = &m;
    // With a platforms object, url and signature come from the entry named target-arch. Without
    // one, they are read from the manifest's top level.
    if (m.contains("platforms")) {
        const std::string key = s.target + "-" + s.arch;
        if (!m["platforms"].is_object() || !m["platforms"].contains(key))
            return tavori::fail("the update manifest offers nothing for " + key);
        place = &m["platforms"][key];
    }
    if (!place->is_object() || !place->contains("url") || !(*place)["url"].is_string() ||
        !place->contains("signature") || !(*place)["signature"].is_string())
        return tavori::fail("the update manifest has no url and signature");
    u.url = (*place)["url"];
    // The manifest's signature field is Base64 of the signature file text; the decoded bytes are
    // what verify_minisign later splits into lines.
    auto sig = base64_decode((*place)["signature"].get<std::string>());
    if (!sig) return tavori::fail("the update's signature is not Base64");
    u.signature.assign(sig->begin(), sig->end());
    if (m.contains("pub_date") && m["pub_date"].is_string()) u.date = m["pub_date"];
    if (m.contains("notes") && m["notes"].is_string()) u.body = m["notes"];
    // raw keeps the whole manifest so check can hand it to the page as rawJson.
    u.raw = m;
    return std::optional<UpdateInfo>(std::move(u));
}

// GCC 12 warns falsely about the coroutine frames of the next two (Asio's own frame allocator).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::optional<UpdateInfo>>> check_for_update(UpdaterSettings s) {
    // Endpoints are tried in order. If none gives a manifest, only the last failure's message is
    // answered.
    std::string last = "the updater has no endpoints";
    for (const auto& e : s.endpoints) {
        std::string url = expand_endpoint(e, s);
        if (!starts_with_https(url)) {
            last = "insecure update endpoint refused: " + url;
            continue;
        }
        tavori::HttpRequest req;
        req.url = url;
        req.headers = {{"Accept", "application/json"}};
        req.https_only = true;
        req.connect_timeout = std::chrono::seconds(30);
        req.total_timeout = std::chrono::seconds(60);
        req.extra_ca_file = s.extra_ca_file;
        // The manifest body is capped at 4 MiB.
        req.max_body_bytes = size_t{4} << 20;
        auto r = co_await tavori::http_fetch(std::move(req));
        if (!r) {
            last = "cannot fetch the update manifest: " + r.error().message;
            continue;
        }
        // 204 means no update and ends the search without trying further endpoints.
        if (r->status == 204) co_return std::optional<UpdateInfo>();
        if (r->status != 200) {
            last = "the update endpoint answered status " + std::to_string(r->status);
            continue;
        }
        Json manifest = tavori::parse_json(r->body);
        if (manifest.is_discarded()) {
            last = "the update manifest is not JSON";
            continue;
        }
        // The first endpoint that returns a JSON body decides. An invalid manifest there is
        // answered as an error rather than moving on to the next endpoint.
        co_return parse_manifest(manifest, s);
    }
    co_return tavori::fail(last);
}

asio::awaitable<Result<Bytes>> download_update(UpdateInfo info, UpdaterSettings s,
                                               DownloadProgress progress) {
    if (!starts_with_https(info.url))
        co_return tavori::fail("insecure update address refused: " + info.url);
    tavori::HttpRequest req;
    req.url = info.url;
    req.headers = {{"Accept", "application/octet-stream"}};
    // Redirects are followed for the package but not for the manifest. Only a connect timeout is
    // set, so a long transfer is not cut off, and the body is capped at 1 GiB.
    req.follow_redirects = true;
    req.https_only = true;  // on every hop: curl refuses a plain-http redirect before it connects
    req.connect_timeout = std::chrono::seconds(30);
    req.extra_ca_file = s.extra_ca_file;
    req.max_body_bytes = 1024ull * 1024 * 1024;
    // The flag lives in a shared_ptr so that the callback and this coroutine see the same flag
    // after req has been moved into the fetch.
    auto started = std::make_shared<bool>(false);
    req.on_body_bytes = [started, progress](const tavori::HeaderList& head, size_t n) {
        if (!*started) {
            *started = true;
            std::optional<uint64_t> length;
            // Content-Length is passed on only when it is all digits, with the header name matched
            // in any case. Otherwise started receives nullopt.
            for (const auto& [k, v] : head)
                if (tavori::iequals(k, "Content-Length") && !v.empty() &&
                    v.find_first_not_of("0123456789") == std::string::npos)
                    length = std::stoull(v);
            if (progress.started) progress.started(length);
        }
        if (progress.chunk) progress.chunk(n);
    };
    auto r = co_await tavori::http_fetch(std::move(req));
    if (!r) co_return tavori::fail("cannot download the update: " + r.error().message);
    // The final address after redirects is checked again.
    if (!starts_with_https(r->effective_url))
        co_return tavori::fail("the update was redirected to an insecure address");
    if (r->status != 200)
        co_return tavori::fail("the update download answered status " + std::to_string(r->status));
    // An empty body never reaches on_body_bytes, so Started is still sent exactly once, with
    // length 0.
    if (!*started && progress.started) progress.started(0);
    Bytes bytes(r->body.begin(), r->body.end());
    // Bytes leave this coroutine only after their signature matches the configured key.
    if (auto st = verify_minisign(s.key, bytes, info.signature); !st)
        co_return tl::unexpected(st.error());
    co_return bytes;
}
#pragma GCC diagnostic pop

// The whole package becomes the new program file, written by replace_file with mode 0755.
Result<void> install_update(std::span<const uint8_t> package,
                            const std::filesystem::path& program) {
    if (package.empty()) return tavori::fail("the update package is empty");
    // The old program stays whole until the rename puts the new one in its place.
    const std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
    if (auto st = tavori::replace_file(program, bytes, {.mode = 0755}); !st)
        return tavori::os_failure("cannot replace " + program.string(), st.error().code);
    return {};
}

namespace {

// Holds either the settings or the reason they could not be built. The default keeps a message
// when setup never stored one.
struct UpdaterState {
    Result<UpdaterSettings> settings = tavori::fail("the updater is not configured");
};

// NOLINTNEXTLINE(bugprone-exception-escape): json's noexcept move is seen as throwing
struct PendingUpdate {
    // The offer from check, later read by download.
    UpdateInfo info;
    // Guards package between a download finishing and an install that may run on another thread.
    std::mutex mutex;
    std::optional<Bytes> package;  // verified
};

// Returns a copy of the settings, so a running command keeps the values it started with.
Result<UpdaterSettings> settings_of(const App& app) {
    auto state = managed<UpdaterState>(app);
    if (!state) return tavori::fail("the updater is not configured");
    if (!state->settings) return tl::unexpected(state->settings.error());
    return *state->settings;
}

// Follows /proc/self/exe, which on Linux names the executable of this process.
Result<std::filesystem::path> running_program() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return tavori::fail("cannot find the program: " + ec.message());
    return exe;
}

std::string no_update(ResourceId) {
    return "no update with this resource id";
}

// Runs task on the runtime and answers once it ends. An exception escaping the coroutine gets a
// generic error answer.
void spawn(asio::awaitable<Result<Json>> task, Responder respond) {
    asio::co_spawn(runtime(), std::move(task), [respond](std::exception_ptr e, Result<Json> r) {
        if (e) return respond(answer_error(Json("the updater failed")));
        respond(r ? answer_value(*r) : answer_failure(r.error()));
    });
}

// A null answer means there is no newer version. Otherwise the answer carries the update's fields
// and the rid of a new PendingUpdate owned by the calling window.
asio::awaitable<Result<Json>> check_command(App app, std::string window, UpdaterSettings s) {
    auto r = co_await check_for_update(s);
    if (!r) co_return tl::unexpected(r.error());
    if (!*r) co_return Json(nullptr);
    auto pending = std::make_shared<PendingUpdate>();
    pending->info = **r;
    const UpdateInfo& u = pending->info;
    // An empty date or body is answered as null.
    Json out{{"currentVersion", u.current_version},
             {"version", u.version},
             {"date", u.date.empty() ? Json(nullptr) : Json(u.date)},
             {"body", u.body.empty() ? Json(nullptr) : Json(u.body)},
             {"rawJson", u.raw}};
    out["rid"] = add_resource(app, window, pending);
    co_return out;
}

// The program path is found before taking the lock. Installing before a download has completed is
// an error.
Result<Json> install_pending(PendingUpdate& pending) {
    auto program = running_program();
    if (!program) return tl::unexpected(program.error());
    std::lock_guard lock(pending.mutex);
    if (!pending.package) return tavori::fail("the update has not been downloaded");
    if (auto st = install_update(*pending.package, *program); !st)
        return tl::unexpected(st.error());
    return Json(nullptr);
}

asio::awaitable<Result<Json>> download_command(App app, std::string window, std::string event,
                                               std::shared_ptr<PendingUpdate> pending,
                                               UpdaterSettings s, bool and_install) {
    DownloadProgress progress;
    // Both callbacks emit to the same event name in the calling window: first a Started event with
    // contentLength (or null), then one Progress event per received chunk.
    progress.started = [app, window, event](std::optional<uint64_t> length) {
        emit_to(app, window, event,
                Json{{"event", "Started"},
                     {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
    };
    progress.chunk = [app, window, event](size_t n) {
        emit_to(app, window, event, Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    };
    auto bytes = co_await download_update(pending->info, s, progress);
    if (!bytes) co_return tl::unexpected(bytes.error());
    {
        std::lock_guard lock(pending->mutex);
        // package is set only here, after download_update has verified it.
        pending->package = std::move(*bytes);
    }
    // Finished is sent before any install, so the page sees it even if installing then fails.
    emit_to(app, window, event, Json{{"event", "Finished"}});
    if (!and_install) co_return Json(nullptr);
    co_return install_pending(*pending);
}

}  // namespace

Plugin updater_plugin(UpdaterOverrides overrides) {
    Plugin p;
    p.name = "updater";
    // Setup always succeeds. A bad config is kept in state and answered by each command instead,
    // and an endpoint override replaces the whole endpoint list.
    p.setup = [overrides](const App& app, const Json& cfg) -> Result<void> {
        auto state = std::make_shared<UpdaterState>();
        state->settings = updater_settings_from(cfg, config(app).identity.version);
        if (state->settings && !overrides.endpoint.empty())
            state->settings->endpoints = {overrides.endpoint};
        if (state->settings && !overrides.extra_ca_file.empty())
            state->settings->extra_ca_file = overrides.extra_ca_file;
        manage(app, state);
        return {};
    };
    p.commands["check"] = [](Json, CallContext ctx, Responder respond) {
        auto s = settings_of(ctx.app);
        if (!s) return respond(answer_failure(s.error()));
        spawn(check_command(ctx.app, ctx.window, *s), respond);
    };
    auto download = [](const char* cmd, bool and_install) {
        return resource_command<PendingUpdate>(
            cmd,
            [cmd, and_install](std::shared_ptr<PendingUpdate> pending, ResourceId, Json args,
                               CallContext ctx, Responder respond) {
                auto event = string_arg(args, "event", cmd);
                if (!event) return respond(answer_failure(event.error()));
                auto s = settings_of(ctx.app);
                if (!s) return respond(answer_failure(s.error()));
                spawn(download_command(ctx.app, ctx.window, *event, pending, *s, and_install),
                      respond);
            },
            no_update);
    };
    p.commands["download"] = download("download", false);
    p.commands["download_and_install"] = download("download_and_install", true);
    p.commands["install"] = resource_command<PendingUpdate>(
        "install",
        [](std::shared_ptr<PendingUpdate> pending, ResourceId, Json, CallContext,
           Responder respond) {
            // The install runs on the runtime rather than on the caller's thread.
            asio::post(runtime(), [pending, respond] {
                auto r = install_pending(*pending);
                respond(r ? answer_value(*r) : answer_failure(r.error()));
            });
        },
        no_update);
    return p;
}

}  // namespace host
