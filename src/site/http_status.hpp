// The texts of the statuses the site answers with on its own: the reason
// phrase of the status line and the "error" text of the JSON body.
#pragma once

namespace corvane::site {

// "Request Timeout", "Payload Too Large", ...; for the statuses the
// connection layer writes itself (408, 413, 431, 503).
const char* reasonPhrase(int status);

// "request timeout", "request body too large", ...: what the body says when
// nothing more particular is known.
const char* errorText(int status);

}  // namespace corvane::site
