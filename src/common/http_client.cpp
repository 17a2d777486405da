/*
 * Runs HTTP requests through libcurl's multi interface on one detached driver thread and hands
 * each result to the caller as a Boost.Asio completion. async_fetch builds a Transfer, prepare
 * validates the request and configures its easy handle, and Driver::submit queues it under a mutex
 * and wakes the loop. The loop adds queued handles, performs I/O and passes each finished handle
 * to finish, which builds the Result and calls the stored completion. That completion posts the
 * result to the handler's executor. on_header, on_body and on_progress run on the driver thread
 * and fill the Transfer while curl reads.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "common/files.h"
#include "common/text.h"

namespace tavori {

namespace {

// Read first when an extra CA file is given, so the extra certificates add to the system trust
// rather than replace it. An unreadable bundle leaves only the extra file.
constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// Trims spaces and tabs at the front, and also CR and LF at the back, because curl's header lines
// arrive with their line ending.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Replaces control bytes and DEL with '?' so a rejected method or name can be quoted in an error
// message without breaking its line.
std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7f ? '?' : char(c));
    return out;
}

using Completion = std::function<void(Result<HttpResponse>)>;

// Curl receives this object's address as callback data, so it must not move while curl holds its
// handle. The unique_ptr that carries it between threads keeps it in place.
struct Transfer {
    HttpRequest request;
    Completion done;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    // curl gets this blob with CURL_BLOB_NOCOPY, so the string must not change while the handle
    // may use it.
    std::string ca_blob;
    char error_buffer[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    bool head_complete = false;  // the blank line after the latest head has arrived
    long head_status = 0;        // of the latest head
    bool head_told = false;      // on_head had it (trailers end with a blank line too)
    bool body_too_large = false;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }
};

// A complete head that is neither interim (1xx) nor a redirect curl would have followed.
bool final_head_arrived(const Transfer* t) {
    const long status = t->head_status;
    if (!t->head_complete || status < 200) return false;
    const auto& h = t->response.headers;
    // For example, a 302 with Location when redirects are followed is skipped, because curl will
    // request the next URL. A 304, or a 302 without Location, is final.
    const bool location =
        std::any_of(h.begin(), h.end(), [](const auto& f) { return iequals(f.first, "Location"); });
    return !(t->request.follow_redirects && status >= 300 && status < 400 && status != 304 &&
             location);
}

// curl calls this once per header line, including status lines and the blank line that ends a
// head. Returning anything other than n would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    // Every response (1xx, redirects) starts with a status line; only the last
    // one's headers and body are delivered.
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        t->response.headers.clear();
        t->response.body.clear();
        t->head_complete = false;
        const auto blank = line.find(' ');
        // Reads the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404. A
        // line with no space gives 0, which never counts as final.
        t->head_status = blank == std::string_view::npos
                             ? 0
                             : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
        return n;
    }
    // A line starting with space or tab continues the previous field. It is joined with one space,
    // and dropped if no field came before it.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        if (!t->response.headers.empty()) {
            auto& value = t->response.headers.back().second;
            auto more = trim_ows(line);
            if (!more.empty()) {
                if (!value.empty()) value += ' ';
                value += more;
            }
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        // A colonless line ends the head only when it is blank; any other colonless line is
        // ignored.
        if (trim_ows(line).empty()) {
            t->head_complete = true;
            // head_told makes on_head fire at most once, even when a trailer section ends with a
            // blank line after the final head.
            if (t->request.on_head && !t->head_told && final_head_arrived(t)) {
                t->head_told = true;
                t->request.on_head(t->head_status, t->response.headers);
            }
        }
        return n;
    }
    t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim_ows(line.substr(colon + 1))));
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const size_t limit = t->request.max_body_bytes;
    // For example, with a limit of 1000, 900 bytes held and a 200-byte chunk: 1100 > 1000, so the
    // chunk is not kept. The flag then lets finish report the size rather than a write error.
    if (limit != 0 && t->response.body.size() + n > limit) {
        t->body_too_large = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    t->response.body.append(data, n);
    // on_body_bytes is given this chunk's size only, not the running total.
    if (t->request.on_body_bytes) t->request.on_body_bytes(t->response.headers, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // Installed only when the request has a cancel flag, so cancel is not null here.
    return t->request.cancel->load() ? 1 : 0;  // non-zero aborts with CURLE_ABORTED_BY_CALLBACK
}

// A name or method that is no token, or a value with a line break or NUL, could make curl
// send other fields than the caller meant (it cuts at NUL, reads ";" and ":" itself).
Result<void> check_fields(const HttpRequest& r) {
    if (!is_field_name(r.method)) return fail("invalid method " + printable(r.method));
    for (const auto& [name, value] : r.headers) {
        if (!is_field_name(name)) return fail("invalid header name " + printable(name));
        if (!is_field_value(value)) return fail("invalid value of the header " + name);
    }
    return {};
}

// The URL must name its scheme, http or https: curl would guess one for "host/path".
Result<void> check_url(const std::string& url) {
    // Uses curl's own URL parser so the check agrees with what curl will request. The scheme is
    // read only after a successful parse; otherwise it stays null, which curl_free accepts.
    CURLU* u = curl_url();
    if (!u) return fail("out of memory");
    char* scheme = nullptr;
    const CURLUcode parsed = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    if (parsed == CURLUE_OK) curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    const bool web =
        scheme && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
    curl_free(scheme);
    curl_url_cleanup(u);
    if (parsed != CURLUE_OK) return fail("invalid URL " + url + ": " + curl_url_strerror(parsed));
    if (!web) return fail("not an http or https URL: " + url);
    return {};
}

// Sets up the easy handle; a failure here completes the fetch without I/O.
Result<void> prepare(Transfer& t) {
    const HttpRequest& r = t.request;
    // Created first, so on every early return below the Transfer's destructor releases the handle
    // and whatever header list has been built.
    t.easy = curl_easy_init();
    if (!t.easy) return fail("cannot create a transfer");
    CURL* e = t.easy;

    if (auto checked = check_fields(r); !checked) return checked;
    bool gave_accept = false, gave_expect = false, gave_content_type = false,
         gave_accept_encoding = false;
    for (const auto& [name, value] : r.headers) {
        gave_accept |= iequals(name, "Accept");
        gave_expect |= iequals(name, "Expect");
        gave_content_type |= iequals(name, "Content-Type");
        gave_accept_encoding |= iequals(name, "Accept-Encoding");
        // "Name;" is curl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(t.header_list, line.c_str());
        if (!next) return fail("out of memory");
        t.header_list = next;
    }
    // Only what the caller gave (plus Host and the body's length): drop curl's defaults.
    for (const char* drop : {"Accept:", "Expect:", "Content-Type:"}) {
        const bool given = (drop[0] == 'A' && gave_accept) || (drop[0] == 'E' && gave_expect) ||
                           (drop[0] == 'C' && gave_content_type);
        if (given) continue;
        curl_slist* next = curl_slist_append(t.header_list, drop);
        if (!next) return fail("out of memory");
        t.header_list = next;
    }

    if (auto url = check_url(r.url); !url) return url;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // Redirects are held to the same protocols, so an https-only request cannot be redirected to
    // plain http.
    const char* protocols = r.https_only ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Keeps curl from using signals for its timeouts, which would reach other threads of the
    // process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    // A proxy's CONNECT answer is no head of ours (and would pass for a final one).
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (r.fresh_connection) {
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    if (r.cancel) {
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    }
    // With a caller's Accept-Encoding, curl sends that header and decodes what comes back.
    if (gave_accept_encoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

    if (r.method == "GET" && r.body.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        // A GET with a body also reaches this branch: CUSTOMREQUEST keeps the method GET while
        // POSTFIELDS supplies the body. A POST with an empty body still sets size 0, so curl sends
        // an empty body.
        if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        if (r.method == "POST" || !r.body.empty()) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(r.body.size()));
            // POSTFIELDS points into request.body without copying it, so the body must stay
            // unchanged in the Transfer until curl is done.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
        }
    }

    // A zero or negative duration leaves curl's default in place.
    if (r.connect_timeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(r.connect_timeout.count()));
    if (r.total_timeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
    if (r.follow_redirects) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 20L);
    }
    // Lets curl refuse at once when a declared length is too large; on_body still enforces the
    // limit on bodies without a length.
    if (r.max_body_bytes != 0)
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body_bytes));

    if (!r.extra_ca_file.empty()) {
        auto system = read_whole_file(SYSTEM_CA_BUNDLE);
        auto extra = read_whole_file(r.extra_ca_file);
        // Only a failure to read the extra file is an error, carrying its errno.
        if (!extra) return os_failure("cannot read " + r.extra_ca_file, extra.error().code);
        t.ca_blob = system ? *system : std::string();
        // The newline keeps the bundle's last line and the extra file's first line apart.
        if (!t.ca_blob.empty() && t.ca_blob.back() != '\n') t.ca_blob += '\n';
        t.ca_blob += *extra;
        curl_blob blob{t.ca_blob.data(), t.ca_blob.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    return {};
}

// One thread drives every transfer through curl's multi interface.
struct Driver {
    CURLM* multi = nullptr;
    std::mutex mutex;
    // Any thread fills this through submit. The loop swaps the whole deque out, so the lock is
    // held only briefly.
    std::deque<std::unique_ptr<Transfer>> incoming;  // under mutex
    // Owns each transfer while its handle is inside the multi handle.
    std::vector<std::unique_ptr<Transfer>> running;  // driver thread only

    Driver() {
        // Runs once, because driver() creates a single Driver.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi = curl_multi_init();
        std::thread([this] { loop(); }).detach();
    }

    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex);
            incoming.push_back(std::move(t));
        }
        // Wakes curl_multi_poll at once rather than after its one-second timeout, so a new
        // transfer starts without delay.
        curl_multi_wakeup(multi);
    }

    static std::string curl_message(Transfer* t, CURLcode code) {
        std::string message = curl_easy_strerror(code);
        // curl's detailed message, when it wrote one, follows the generic text for the code.
        if (t->error_buffer[0]) message += std::string(": ") + t->error_buffer;
        return message;
    }

    static void finish(Transfer* t, CURLcode code) {
        Result<HttpResponse> result;
        // A size overrun wins over any other outcome, whether on_body refused a chunk (curl then
        // reports a write error) or curl refused because of the declared length.
        if (t->body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
            result = fail(
                "the answer is larger than " + std::to_string(t->request.max_body_bytes) + " bytes",
                CURLE_FILESIZE_EXCEEDED);
        } else if (code != CURLE_OK &&
                   !(t->request.keep_head_on_body_error && final_head_arrived(t))) {
            result = fail(curl_message(t, code), code);
        } else {
            // Reached with an error only under keep_head_on_body_error after a final head. The
            // response is still delivered, with the failure in body_error and the body received so
            // far.
            if (code != CURLE_OK) t->response.body_error = Error{code, curl_message(t, code)};
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
            char* url = nullptr;
            curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
            if (url) t->response.effective_url = url;
            result = std::move(t->response);
        }
        // The completion is moved out and called once, here on the driver thread. It only posts
        // onward to the caller's executor.
        auto done = std::move(t->done);
        done(std::move(result));
    }

    void loop() {
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> batch;
            {
                std::lock_guard lock(mutex);
                batch.swap(incoming);
            }
            for (auto& t : batch) {
                // A handle curl will not add is finished at once with CURLE_FAILED_INIT, and its
                // Transfer is destroyed with the batch.
                if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
                    finish(t.get(), CURLE_FAILED_INIT);
                    continue;
                }
                running.push_back(std::move(t));
            }
            int still_running = 0;
            curl_multi_perform(multi, &still_running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                const CURLcode code = msg->data.result;
                // Removed from the multi handle before finish and before the Transfer's destructor
                // cleans up the easy handle.
                curl_multi_remove_handle(multi, easy);
                auto it = std::find_if(running.begin(), running.end(),
                                       [&](const auto& t) { return t->easy == easy; });
                if (it == running.end()) continue;
                std::unique_ptr<Transfer> t = std::move(*it);
                running.erase(it);
                // t is destroyed at the end of this iteration, after finish has taken everything
                // the result needs.
                finish(t.get(), code);
            }
            // Waits up to one second for socket activity or a wakeup from submit.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

Driver& driver() {
    // Never destroyed: the thread lives as long as the process, so no exit-time
    // ordering between it and the callers' executors.
    static Driver* d = new Driver();
    return *d;
}

template <class Token>
auto async_fetch(HttpRequest request, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result<HttpResponse>)>(
        [](auto handler, HttpRequest request) {
            using Handler = decltype(handler);
            auto executor = boost::asio::get_associated_executor(handler);
            // The work guard keeps the handler's executor from running out of work while the
            // transfer is on the driver thread.
            auto work = boost::asio::make_work_guard(executor);
            // std::function wants a copyable closure; the handler is move-only.
            auto shared = std::make_shared<Handler>(std::move(handler));
            auto deliver = [shared, work = std::move(work)](Result<HttpResponse> result) mutable {
                auto executor = work.get_executor();
                // The handler always runs on its own executor, never on the driver thread. The
                // guard is dropped only after the post.
                boost::asio::post(executor, [shared, result = std::move(result)]() mutable {
                    (*shared)(std::move(result));
                });
                work.reset();
            };
            auto t = std::make_unique<Transfer>();
            t->request = std::move(request);
            // A request that fails validation is completed through the same deliver, so its
            // handler still runs on its executor.
            if (auto ready = prepare(*t); !ready) {
                deliver(tl::unexpected(ready.error()));
                return;
            }
            t->done = std::move(deliver);
            driver().submit(std::move(t));
        },
        token, std::move(request));
}

}  // namespace

bool is_field_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        // Accepts letters, digits and HTTP's token symbols. The c != 0 test is needed because
        // strchr would find the string's terminating NUL.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
    });
}

bool is_field_value(std::string_view value) {
    // The explicit length 3 keeps NUL in the set; a plain literal would end before it.
    return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// Stricter than is_field_value: rejects every control byte except tab, and also DEL.
bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

boost::asio::awaitable<Result<HttpResponse>> http_fetch(HttpRequest request) {
    // Adapts async_fetch to a coroutine, so the caller resumes on its own executor with the
    // result.
    co_return co_await async_fetch(std::move(request), boost::asio::use_awaitable);
}

}  // namespace tavori
