/*
 * Implements the http facility. The fetch command checks its arguments and the URL scope,
 * registers a Fetch resource, starts scoped_fetch detached on the runtime and answers at once with
 * the resource id. The coroutine settles the Fetch exactly once. fetch_send either answers from
 * the stored result or queues a callback that settle later runs. Its answer carries the response
 * head and a second resource holding the body, which fetch_read_body hands over and closes.
 * fetch_cancel raises the shared cancel flag that scoped_fetch checks and passes to the transfer,
 * then settles the Fetch with a cancellation error.
 */
#include "host/plugins/http/http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>

#include "common/text.h"
#include "host/args.h"
#include "host/plugins/http/url_scope.h"
#include "host/resources.h"

namespace host {
namespace {

using tavori::iequals;

// Names are compared without regard to case and the first match wins; an absent header and an
// empty one both give an empty string.
std::string header(const tavori::HeaderList& h, std::string_view name) {
    for (const auto& [k, v] : h)
        if (iequals(k, name)) return v;
    return {};
}

void drop_headers(tavori::HeaderList& h, std::initializer_list<std::string_view> names) {
    std::erase_if(h, [&](const auto& kv) {
        return std::any_of(names.begin(), names.end(),
                           [&](std::string_view n) { return iequals(kv.first, n); });
    });
}

// The fetch command refuses any of these names, whatever their case, when the page supplies them.
constexpr std::string_view RESERVED_HEADERS[] = {"Host", "Content-Length", "Transfer-Encoding",
                                                 "Connection", "Upgrade"};

std::string not_allowed(const std::string& url) {
    return "url not allowed on the configured scope: " + url;
}

// A request the page started: its answer arrives once; send waits for it.
struct Fetch {
    std::mutex mutex;
    std::string url;
    // Shared with the FetchRequest and with each hop's HttpRequest, so one store here reaches the
    // running transfer.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    // Set only by settle; while it is empty, fetch_send queues its callback in waiting.
    std::optional<Result<tavori::HttpResponse>> result;
    std::vector<std::function<void(const Result<tavori::HttpResponse>&)>> waiting;
};

struct Body {
    std::string url;
    std::string bytes;
};

// The first result wins, so a later settle is dropped, such as the coroutine finishing after a
// cancel. The callbacks are swapped out and run after the lock is released, so none of them runs
// while the mutex is held.
void settle(const std::shared_ptr<Fetch>& f, Result<tavori::HttpResponse> r) {
    std::vector<std::function<void(const Result<tavori::HttpResponse>&)>> waiting;
    {
        std::lock_guard lock(f->mutex);
        if (f->result) return;
        f->result = std::move(r);
        waiting.swap(f->waiting);
    }
    for (auto& w : waiting) w(*f->result);
}

// Every later call checks the request's URL against the scopes of its own context; a URL that
// fails to parse counts as not admitted.
bool still_admitted(const ScopeLists& scope, const std::string& url) {
    auto n = normalize_url(url);
    return n && url_scope_admits(scope, *n);
}

boost::asio::awaitable<void> run_fetch(std::shared_ptr<Fetch> f, FetchRequest req,
                                       ScopeLists scope) {
    settle(f, co_await scoped_fetch(std::move(req), std::move(scope)));
}

// Waits for the request's answer: its head, with the body as a resource of its own.
void fetch_send(std::shared_ptr<Fetch> f, ResourceId rid, Json, CallContext ctx,
                Responder respond) {
    if (!still_admitted(ctx.scopes, f->url))
        return respond(answer_error(Json(not_allowed(f->url))));
    auto deliver = [app = ctx.app, window = ctx.window, rid,
                    respond](const Result<tavori::HttpResponse>& r) {
        close_resource(app, rid);  // the request is spent either way
        if (!r) return respond(answer_error(Json(r.error().message)));
        Json headers = Json::array();
        for (const auto& [k, v] : r->headers) headers.push_back(Json::array({k, v}));
        // The body keeps the final URL after redirects, so fetch_read_body checks scope against
        // the place the bytes came from.
        auto body = std::make_shared<Body>(Body{r->effective_url, r->body});
        uint64_t body_rid = add_resource(app, window, body);
        respond(answer_value(Json{{"status", r->status},
                                  {"statusText", ""},
                                  {"headers", headers},
                                  {"url", r->effective_url},
                                  {"rid", body_rid}}));
    };
    // Checking the result and pushing the callback under one lock means settle either finds this
    // callback in waiting or has already stored the result seen here. The result is copied out so
    // that deliver runs unlocked.
    std::unique_lock lock(f->mutex);
    if (f->result) {
        auto r = *f->result;
        lock.unlock();
        return deliver(r);
    }
    f->waiting.push_back(std::move(deliver));
}

void fetch_read_body(std::shared_ptr<Body> b, ResourceId rid, Json, CallContext ctx,
                     Responder respond) {
    if (!still_admitted(ctx.scopes, b->url))
        return respond(answer_error(Json(not_allowed(b->url))));
    // The body can be read only once: its resource is closed before the bytes are answered.
    close_resource(ctx.app, rid);
    respond(answer_value(bytes_json(b->bytes)));
}

void fetch_cancel(std::shared_ptr<Fetch> f, ResourceId rid, Json, CallContext ctx,
                  Responder respond) {
    // The flag stops the transfer. settle answers any waiting fetch_send at once with the
    // cancellation, ahead of whatever the coroutine later produces.
    f->cancel->store(true);
    settle(f, tavori::fail("Request cancelled"));
    close_resource(ctx.app, rid);
    respond(answer_value(Json()));
}

}  // namespace

// GCC 12 misreads the coroutine frame's own operator delete here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<tavori::HttpResponse>> scoped_fetch(FetchRequest request,
                                                                  ScopeLists scope) {
    // Every hop is made normal and checked against the scope before a request goes out, so a
    // redirect into an unadmitted URL fails instead of being followed.
    std::string url = request.url;
    std::string previous_host;
    for (unsigned hop = 0;; ++hop) {
        auto n = normalize_url(url);
        if (!n) co_return tl::unexpected(n.error());
        if (!url_scope_admits(scope, *n)) co_return tavori::fail(not_allowed(url));
        // Credentials are dropped once the host changes and stay dropped for all later hops, even
        // if a redirect leads back to the first host.
        if (!previous_host.empty() && previous_host != n->host)
            drop_headers(request.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
        previous_host = n->host;
        if (request.cancel && request.cancel->load()) co_return tavori::fail("Request cancelled");
        tavori::HttpRequest r;
        r.method = request.method;
        r.url = n->text;
        r.headers = request.headers;
        r.body = request.body;
        r.connect_timeout = request.connect_timeout;
        r.cancel = request.cancel;
        auto got = co_await tavori::http_fetch(std::move(r));
        if (!got) {
            if (request.cancel && request.cancel->load())
                co_return tavori::fail("Request cancelled");
            co_return got;
        }
        long s = got->status;
        std::string location = header(got->headers, "Location");
        // Only these codes with a non-empty Location are followed; any other answer, including a
        // 3xx without Location, is returned as it is.
        if (!(s == 301 || s == 302 || s == 303 || s == 307 || s == 308) || location.empty())
            co_return got;
        // hop counts the redirects already followed. With max_redirections 0 the first redirect
        // fails; with 20, twenty are followed and the 21st fails.
        if (hop >= request.max_redirections) co_return tavori::fail("too many redirects");
        auto next = resolve_location(n->text, location);
        if (!next) co_return tl::unexpected(next.error());
        // A 303 always, and a 301 or 302 after a POST, turn the next hop into a GET without a
        // body, though a HEAD stays HEAD. A 307 or 308 resends the method and body unchanged.
        if (s == 303 || ((s == 301 || s == 302) && request.method == "POST")) {
            if (request.method != "HEAD") request.method = "GET";
            request.body.clear();
            drop_headers(request.headers, {"Content-Type", "Content-Length"});
        }
        url = *next;
    }
}
#pragma GCC diagnostic pop

Plugin http_plugin() {
    Plugin p;
    p.name = "http";
    p.commands["fetch"] = [](Json args, CallContext ctx, Responder respond) {
        const Json cfg = args.value("clientConfig", Json::object());
        if (!cfg.is_object())
            return respond(bad_args("fetch", "clientConfig", "expected an object"));
        FetchRequest req;
        auto url = opt_arg<std::string>(cfg, "url");
        if (!url || !*url) return respond(bad_args("fetch", "clientConfig.url", "expected a URL"));
        req.url = **url;
        auto method = opt_arg<std::string>(cfg, "method");
        if (!method) return respond(bad_args("fetch", "clientConfig.method", method.error()));
        req.method = method->value_or("GET");
        // The method is upper-cased before it is validated, so "post" is sent as POST.
        for (auto& c : req.method) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (!tavori::is_field_name(req.method))
            return respond(bad_args("fetch", "clientConfig.method", "invalid method"));
        if (auto h = cfg.find("headers"); h != cfg.end() && !h->is_null()) {
            if (h->is_object()) {
                for (const auto& [k, v] : h->items()) {
                    if (!v.is_string())
                        return respond(
                            bad_args("fetch", "clientConfig.headers", "expected string values"));
                    req.headers.emplace_back(k, v.get<std::string>());
                }
            } else if (!h->is_array()) {
                return respond(
                    bad_args("fetch", "clientConfig.headers", "expected [name, value] pairs"));
            }
            // The object form was taken above. Iterating an empty array here lets this one loop
            // serve only the array form.
            for (const auto& kv : h->is_array() ? *h : Json::array()) {
                if (!kv.is_array() || kv.size() != 2 || !kv[0].is_string() || !kv[1].is_string())
                    return respond(
                        bad_args("fetch", "clientConfig.headers", "expected [name, value] pairs"));
                req.headers.emplace_back(kv[0].get<std::string>(), kv[1].get<std::string>());
            }
        }
        if (auto d = cfg.find("data"); d != cfg.end() && !d->is_null()) {
            auto bytes = bytes_of(*d, "clientConfig.data", "fetch");
            if (!bytes) return respond(answer_failure(bytes.error()));
            req.body.assign(bytes->begin(), bytes->end());
        }
        auto ct = opt_arg<uint64_t>(cfg, "connectTimeout");
        if (!ct) return respond(bad_args("fetch", "clientConfig.connectTimeout", ct.error()));
        // An absent connectTimeout gives 0 ms, which is passed on unchanged.
        req.connect_timeout = std::chrono::milliseconds(ct->value_or(0));
        auto mr = opt_arg<uint32_t>(cfg, "maxRedirections");
        if (!mr) return respond(bad_args("fetch", "clientConfig.maxRedirections", mr.error()));
        req.max_redirections = mr->value_or(20);

        for (const auto& [name, value] : req.headers) {
            if (!tavori::is_field_name(name))
                return respond(bad_args("fetch", "clientConfig.headers",
                                        "a header name must be an RFC 9110 token"));
            if (!tavori::is_field_value(value))
                return respond(bad_args("fetch", "clientConfig.headers",
                                        "a header value may not hold NUL, CR or LF"));
            // The scope speaks of the URL's host; the framing is the client's own.
            for (std::string_view own : RESERVED_HEADERS)
                if (iequals(name, own))
                    return respond(
                        bad_args("fetch", "clientConfig.headers",
                                 "the page may not set the " + std::string(own) + " header"));
        }
        // The starting URL is checked here so that an out-of-scope request is refused before any
        // resource exists; scoped_fetch checks it again on every hop.
        auto n = normalize_url(req.url);
        if (!n) return respond(answer_error(Json(n.error().message)));
        if (!url_scope_admits(ctx.scopes, *n))
            return respond(answer_error(Json(not_allowed(req.url))));

        auto f = std::make_shared<Fetch>();
        f->url = req.url;
        // The request and the Fetch share one cancel flag, and the coroutine gets its own copy of
        // the caller's scopes to use on every hop.
        req.cancel = f->cancel;
        uint64_t rid = add_resource(ctx.app, ctx.window, f);
        boost::asio::co_spawn(runtime(), run_fetch(f, std::move(req), ctx.scopes),
                              boost::asio::detached);
        respond(answer_value(Json(rid)));
    };
    // fetch_send and fetch_cancel take the id that fetch answered with; fetch_read_body takes the
    // rid from fetch_send's answer.
    p.commands["fetch_send"] = resource_command<Fetch>("fetch_send", fetch_send);
    p.commands["fetch_read_body"] = resource_command<Body>("fetch_read_body", fetch_read_body);
    p.commands["fetch_cancel"] = resource_command<Fetch>("fetch_cancel", fetch_cancel);
    return p;
}

}  // namespace host
