#include "core/protocol/uploader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "core/platform/json_bytes.hpp"
#include "core/protocol/heartbeat.hpp"
#include "core/protocol/ingest_payload.hpp"
#include "core/protocol/ingest_response.hpp"
#include "core/protocol/me_response.hpp"
#include "core/protocol/remote_project.hpp"
#include "core/protocol/wire_json.hpp"

namespace corvane {

using nlohmann::json;

Uploader::Uploader(Url baseURL, std::string token, int64_t batchSize, double timeout, Sleeper sleeper)
    : Uploader(std::move(baseURL), std::move(token), batchSize, timeout, std::move(sleeper), HttpSession::shared()) {}

Uploader::Uploader(Url baseURL, std::string token, int64_t batchSize, double timeout, Sleeper sleeper,
                   HttpSession& session)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      batchSize_(batchSize),
      timeout_(timeout),
      sleeper_(std::move(sleeper)),
      session_(&session) {}

Uploader Uploader::cancelledWhen(std::function<bool()> stopRequested) const {
    Uploader copy = *this;
    copy.stopRequested_ = std::move(stopRequested);
    return copy;
}

// ---------------------------------------------------------------------------
// The request frame

HttpRequest Uploader::request(std::string_view path, std::string_view method) const {
    HttpRequest r;
    r.method = std::string(method);
    r.url = baseURL_.appendingPath(path);
    // Idle timeout once connected, and the same bound for connecting.
    r.timeout = timeout_;
    r.connectTimeout = timeout_;
    r.deadline = requestDeadline;
    r.cancelled = stopRequested_;
    r.headers = {{"content-type", "application/json"}, {"authorization", "Bearer " + token_}};
    return r;
}

UploadError Uploader::standardError(int status, std::string_view body, const HttpResponse* http) {
    if (status == 401) return UploadError::unauthorized();
    if (status == 429) {
        std::string value = "60";
        if (http != nullptr) value = http->header("retry-after").value_or("60");
        // Only delta-seconds count; an HTTP date or anything else means 60.
        return UploadError::rateLimited(parseWholeInteger(value).value_or(60));
    }
    return UploadError::server(status, decodeUTF8Lossy(body));
}

namespace {

UploadError failure(const HttpResponse& response) {
    return Uploader::standardError(response.status, response.body, response.status == 0 ? nullptr : &response);
}

}  // namespace

// ---------------------------------------------------------------------------
// Classification and the retry rule

bool Uploader::isTransient(const std::exception& error) {
    if (const auto* upload = dynamic_cast<const UploadError*>(&error))
        return upload->kind() == UploadError::Kind::server && upload->status() >= 500;
    if (const auto* url = dynamic_cast<const UrlError*>(&error)) {
        switch (url->code()) {
            case UrlError::Code::timedOut:
            case UrlError::Code::networkConnectionLost:
            case UrlError::Code::cannotConnectToHost:
            case UrlError::Code::notConnectedToInternet:
            case UrlError::Code::dnsLookupFailed: return true;
            default: return false;
        }
    }
    return false;
}

bool Uploader::isPermanentRejection(const std::exception& error) {
    const auto* upload = dynamic_cast<const UploadError*>(&error);
    if (upload == nullptr) return false;
    if (upload->kind() == UploadError::Kind::forbiddenFields) return true;
    if (upload->kind() != UploadError::Kind::server) return false;
    // Only 400, 413 and 422 drop a queued entry. They are the site's answers
    // about the payload itself (malformed, too large, refused fields): the
    // same bytes sent again can only meet the same answer, and an entry kept
    // would block every later one at each drain. Every other 4xx says
    // something about the destination or the moment, not about the data:
    // 403 from a firewall or captive portal, 404 from a wrong base URL, 405
    // from a proxy, 410 from a moved endpoint, 499 from a proxy that gave up
    // waiting. Dropping on those would lose usage for a fault that will be
    // mended; the entry stays, and pruning by age and count still bounds the
    // outbox.
    const int s = upload->status();
    return s == 400 || s == 413 || s == 422;
}

std::optional<double> Uploader::retryDelay(const std::exception& error, int attempt) {
    if (const auto* upload = dynamic_cast<const UploadError*>(&error);
        upload != nullptr && upload->kind() == UploadError::Kind::rateLimited)
        return static_cast<double>(std::clamp<int64_t>(upload->retryAfter(), 1, 120));
    if (isTransient(error)) return std::ldexp(1.0, attempt);
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Ingest

IngestResponse Uploader::post(const std::string& body) const {
    HttpRequest r = request("api/ingest", "POST");
    r.body = body;
    const HttpResponse response = session_->send(r);
    if (response.status == 422) {
        // The refused field names, when the answer lists them as strings;
        // any other 422 is a plain server error.
        const json answer = json::parse(response.body, nullptr, false);
        if (answer.is_object()) {
            auto it = answer.find("fields");
            if (it != answer.end() && it->is_array() &&
                std::all_of(it->begin(), it->end(), [](const json& f) { return f.is_string(); }))
                throw UploadError::forbiddenFields(it->get<std::vector<std::string>>());
        }
        throw failure(response);
    }
    if (response.status != 200) throw failure(response);
    return ingestResponseFromJSON(wirejson::parseAnswer(response.body));
}

IngestResponse Uploader::upload(const IngestPayload& payload) const {
    // Batches are views into the payload's samples, encoded one at a time:
    // no copy of the samples and at most one request body in memory. The cut
    // is that of chunked(): runs of batchSize, or one run when it is <= 0.
    IngestResponse total;
    const std::span<const Sample> all(payload.samples);
    const size_t size = batchSize_ > 0 ? static_cast<size_t>(batchSize_) : all.size();
    for (size_t start = 0; start < all.size(); start += size) {
        const size_t count = std::min(size, all.size() - start);
        const std::string body = encodeSortedBatch(payload, all.subspan(start, count));
        const IngestResponse answer = withRetry(standardAttempts, [&] { return post(body); });
        // A success that did not receive the whole batch is not a delivery.
        if (answer.received != static_cast<int64_t>(count))
            throw IncompleteDeliveryError(static_cast<int64_t>(count), answer.received);
        total.accumulate(answer);
    }
    return total;
}

// ---------------------------------------------------------------------------
// Heartbeat

bool Uploader::sendHeartbeat(const std::string& installKey, const std::string& platform,
                             const std::optional<std::string>& agentVersion) const {
    HttpRequest r = request("api/heartbeat", "POST");
    r.body = jsonio::compact(toJSON(HeartbeatBody{installKey, platform, agentVersion}));
    const HttpResponse response = session_->send(r);
    if (response.status < 200 || response.status > 299) throw failure(response);
    // Only a boolean "recorded" says anything; every other answer means yes.
    const json answer = json::parse(response.body, nullptr, false);
    if (answer.is_object()) {
        auto it = answer.find(wireKey<&HeartbeatAnswer::recorded>);
        if (it != answer.end() && it->is_boolean()) return it->get<bool>();
    }
    return true;
}

bool Uploader::heartbeat(const std::string& installKey, const std::string& platform,
                         const std::optional<std::string>& agentVersion, int attempts) const {
    return withRetry(attempts, [&] { return sendHeartbeat(installKey, platform, agentVersion); });
}

// ---------------------------------------------------------------------------
// Standing and projects

MeResponse Uploader::me() const {
    const HttpResponse response = session_->send(request("api/v1/me", "GET"));
    if (response.status != 200) throw failure(response);
    return decodeMeResponse(response.body);
}

std::vector<RemoteProject> Uploader::projects() const {
    const HttpResponse response = session_->send(request("api/projects", "GET"));
    if (response.status != 200) throw failure(response);
    const json answer = wirejson::parseAnswer(response.body);
    std::vector<RemoteProject> list;
    for (const json& project : jsonio::requireArray(answer, "projects")) list.push_back(remoteProjectFromJSON(project));
    return list;
}

void Uploader::renameProject(const std::string& id, const std::string& displayName) const {
    HttpRequest r = request("api/projects", "PATCH");
    // The id is one path segment, even if it holds a "/".
    r.url = r.url.appendingPathSegment(id);
    r.body = jsonio::compact(toJSON(ProjectRename{displayName}));
    const HttpResponse response = session_->send(r);
    if (response.status != 200) throw failure(response);
}

}  // namespace corvane
