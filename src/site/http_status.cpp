#include "site/http_status.hpp"

namespace corvane::site {

const char* reasonPhrase(int status) {
    switch (status) {
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        default: return "Service Unavailable";
    }
}

const char* errorText(int status) {
    switch (status) {
        case 400: return "bad request";
        case 401: return "unauthorized";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 408: return "request timeout";
        case 413: return "request body too large";
        case 414: return "request URI too long";
        case 416: return "range not satisfiable";
        case 429: return "too many requests";
        case 431: return "request header fields too large";
        case 503: return "the site is stopping";
        default: return status >= 500 ? "internal error" : "request refused";
    }
}

}  // namespace corvane::site
