#pragma once
// What counts as a secret, and keeping secrets out of log lines, error texts, reports and printed
// lines: the project's one home for it, and this header its one entry point. Every channel (the log
// sinks, the HTTP client's errors, the settings printout, the health reports, the graph store's
// errors, the LLM clients' error scrubbing, the programs' final error lines) calls these functions
// and chooses only which text to pass and which secrets it sent.
//
// The unit's sources, by seam: redaction_known.cpp (the process-wide set of known secrets, texts
// for terminals), redaction_forms.cpp (the spellings a secret comes back in, redaction with given
// secrets), redaction_urls.cpp (URL user information), redaction_settings.cpp (secret settings and
// credential fields), and the matcher (redaction_internal.hpp, with redaction_normalize.cpp,
// redaction_matcher.cpp and redaction_scan.cpp).
//
// URL user information. After "scheme://" (or from the start of a URL written without its scheme,
// "user:pw@host:port") the exact user information ends at the last "@" before the first "/", "?"
// or "#". A password may hold any of these characters unencoded, though, and
// then an "@" follows one of them: such a URL is ambiguous, and masking wins over an exact host.
// Everything up to the last "@" of the URL is then treated as user information. No password is
// ever shown, whatever it holds.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/common/export.hpp"

namespace corvantis::core {

// ------------------------------------------------------------------ secrets the process knows

// The process-wide set of known secrets: every key, password and credential the process sends
// (the HTTP client registers what it sends, the Basic authorisation value built from a URL's
// user information among them). The log sinks and the programs' error printing consult it, so that
// a text no client redacted still loses them. Secrets shorter than 4 bytes are not kept here (they
// would take a common word out of every line); their clients remove them exactly.
CORVANTIS_API void register_secret(std::string_view secret);
// For tests that run several cases in one process: forgets every known secret.
CORVANTIS_API void _forget_known_secrets();
// The text with every known secret replaced by "***" (as redact_secrets finds them).
CORVANTIS_API std::string redact_known_secrets(std::string_view text);
// A text for a program's final error line or another print to a terminal: URL passwords masked,
// known secrets replaced, control characters escaped (one line, no terminal escapes).
CORVANTIS_API std::string printable_error(std::string_view text);

// ------------------------------------------------------------------ secrets a caller names

// The forms in which a secret may come back in a text: as it is, JSON-escaped (with and without
// "\/", and with every character beyond ASCII as "\uXXXX" in either case of hex digits),
// percent-encoded and form-encoded, as HTML entities (named, decimal, hexadecimal), and
// percent-decoded (also JSON-escaped) when it holds percent escapes. Empty for an empty secret.
CORVANTIS_API std::vector<std::string> secret_forms(std::string_view secret);

// Every form of every secret of `secrets` (secret_forms of each, in order): what a service may
// echo of the secrets a client sent, for redact_secrets and redacted_excerpt.
CORVANTIS_API std::vector<std::string> echoed_forms(const std::vector<std::string>& secrets);

// The text with every non-empty secret replaced by "***" in any spelling a service may echo it in
// and with every piece of it of 12 characters or more (the rule in full: SecretMatcher in
// redaction_internal.hpp: escapes read back, case, Latin-1 readings, base64 and hex, strings
// joined; a short secret only as a whole token; a random key's head and tail beside any mask).
// A replaced run that begins or ends inside a UTF-8 character takes the whole character. Linear
// in the text.
CORVANTIS_API std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);

// At most `max_chars` code points of `text`, secrets removed. Only what can be shown is read: the
// first `max_chars` characters and a margin after them are redacted, then cut, so that a secret
// the cut runs through is removed too and a long text costs no more than a short one. "..." is
// appended when cut. `check`, when given, is called before each block of the text is read and may
// throw to stop (a cancelled request).
CORVANTIS_API std::string redacted_excerpt(std::string_view text, std::size_t max_chars,
                                           const std::vector<std::string>& secrets,
                                           const std::function<void()>& check = {});

// `text` with every occurrence of each non-empty secret (in every form of echoed_forms), every
// `password=...` value of a connection string (redact_password_settings) and the password of every
// URL (mask_urls_in_text) replaced by "***". Linear in the length of the text.
CORVANTIS_API std::string redact_credentials(std::string text, const std::vector<std::string>& secrets = {});

// `text` with every run of at least 4 characters that is a piece of one of the passwords replaced
// by "***" where the run starts a word of the text (not inside a longer word, so "password
// authentication failed" stays) and the piece begins where a parser may have cut the password into
// tokens (its start, or after a character that is neither a letter, a digit nor "_"). For the
// errors of a parser that quotes the tokens it could not read (libpq: `missing "=" after
// "cretPART2"`). Whole characters only. `text` unchanged when there is no password.
CORVANTIS_API std::string redact_password_pieces(std::string text, const std::vector<std::string>& passwords);

// ------------------------------------------------------------------ URL user information

// "scheme://user:***@rest" for a URL with user information (a lone user name, which may be a
// token, becomes "***"); other text unchanged. The user name is shown only when it holds none of
// "@", "/", "?" and "#" (in an ambiguous URL it could otherwise hold a part of the password).
CORVANTIS_API std::string mask_url_userinfo(std::string_view url);

// The secret part of a URL's user information under the rule above (the password, or a lone user
// name that may be a token), as written and percent-decoded; empty when the URL has none.
CORVANTIS_API std::vector<std::string> url_userinfo_secrets(std::string_view url);

// The URL's user information under the rule above and the URL without it ("scheme://rest");
// an empty user information and the URL unchanged when it has none. For clients that take the
// credentials out of a URL before they use it.
struct UrlUserinfo {
  std::string userinfo;
  std::string url;
};
CORVANTIS_API UrlUserinfo split_url_userinfo(std::string_view url);

// Whether an "@" follows the first "/", "?" or "#" after "scheme://": the user information
// cannot be told from the path, query or fragment.
CORVANTIS_API bool url_userinfo_ambiguous(std::string_view url);

// The text with every URL in it ("scheme://...", the scheme starting with a letter, the URL ending
// at white space, a quote, '<', '>' or '`') passed through `mask`; the rest unchanged. A password
// may hold white space and quotes as well: when a URL has a ":" or "@" after "//" and the rest of its
// line holds an "@" before the next URL, the URL reaches the last such "@" and the host after it
// (masking wins over the text that follows). Linear.
CORVANTIS_API std::string mask_urls_in_text(std::string_view text,
                                            std::string (*mask)(std::string_view) = &mask_url_userinfo);

// ------------------------------------------------------------------ secret settings

// The text with the value of every "password = value" setting (quoted or not; the key in any case;
// the value read as for redact_secret_parameters) replaced by "***". One pass over the text.
CORVANTIS_API std::string redact_password_settings(std::string_view text);

// The text with the value of every "name=value" whose name says it holds a secret replaced by
// "***", whatever comes around it: libpq settings ("host=db password=x"), URL query parameters
// ("?token=x&a=b"), form fields. A name (letters, digits, "_", "-", "."; any case) is secret when
// it is or ends in "password", "passwd", "pwd", "pass", "token", "secret", "key", "apikey",
// "auth", "credential", "credentials", "signature", "sig" or "authorization" (so "api_key",
// "sslpassword", "access_token", "client_secret" too), or ends in "Key" in camel case or in
// "accountkey", "accesskey", "secretkey", "privatekey", "masterkey", "sharedkey" ("AccountKey=").
// The value is masked as its own syntax reads it: quoted ('...' or "...", past backslash escapes
// and doubled quotes); in a URL's query (the name after "?" or "&") to the next "&", "#" or white
// space; in a libpq string to white space that no backslash escapes ("password=Tr0ub\ 4dor"; a
// password may hold "&", "#" or ";"); in a "name=value;" connection string (a ";" before the name
// or after the value on its line) to the ";" or the line's end, spaces and all
// ("Password=Tr0ub 4dor&3x;"). Where the readings differ the longer is masked (masking wins over
// the settings after it). White space around "=" is allowed. One pass.
CORVANTIS_API std::string redact_secret_parameters(std::string_view text);

// The text with credentials in the shapes of headers and JSON replaced by "***": the value of
// "name: value" (to the end of its line), "\"name\": \"value\"" and "'name': 'value'" (the quoted
// part; unquoted, to ",", "}" or "]") whose name is secret as for redact_secret_parameters or is
// "Authorization" (a scheme word "Basic", "Bearer" or "Token" before the value stays); and the
// credential after "Basic " or "Bearer " anywhere (8 or more token characters, not a plain
// lower-case word). One pass.
CORVANTIS_API std::string redact_credential_fields(std::string_view text);

// A setting's value for a printout of the settings, whatever its key: secret parameters masked
// (see redact_secret_parameters), credential fields too (see redact_credential_fields); a value that holds user information ("scheme://user:pw@host",
// "user:pw@host", the password holding white space, quotes or "://") shown with everything up to
// its last "@" masked but a plain user name; URLs in any other text masked (mask_urls_in_text).
CORVANTIS_API std::string mask_setting_value(std::string_view value);

// ------------------------------------------------------------------ text helpers of the rules

// The text with every "%XX" escape (either case of hex digits) read back; other text unchanged.
CORVANTIS_API std::string percent_decode(std::string_view text);

// The text with control characters escaped ("\n", "\r", "\t", "\x1b", DEL as "\x7f"), so that a
// value from outside cannot start a new log line or drive a terminal.
CORVANTIS_API std::string escape_control(std::string_view text);

// The base64 of the bytes (standard alphabet, padded).
CORVANTIS_API std::string base64_encode(std::string_view bytes);

}  // namespace corvantis::core
