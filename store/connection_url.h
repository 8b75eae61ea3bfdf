// PostgreSQL connection texts (a libpq URI or a key=value string) as people
// and logs may see them: with every password taken out.
//
// The texts are scanned by hand, following libpq's own grammar, rather than
// parsed with libpq: a text libpq refuses must be cleaned too, since the
// refusal is what gets reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sorrel {

// The connection text without its passwords: the password of a URI's user
// information (`postgresql://user:secret@host` gives `postgresql://user@host`),
// and every `password` and `sslpassword` setting, whether a URI query
// parameter (its name may be percent-encoded) or a key=value pair (its value
// may be quoted). Everything else is kept as written.
std::string removePassword(std::string_view conninfo);

// The secrets the connection text holds, each as written and, where that
// differs, as libpq reads it (percent-decoded, quotes and escapes undone): the
// texts that must not appear in anything reported about this connection.
std::vector<std::string> passwordsIn(std::string_view conninfo);

// The message with every occurrence of the connection text and of each of its
// passwords (see passwordsIn) replaced, for reporting a failure of libpq.
std::string withoutSecrets(std::string message, std::string_view conninfo);

}  // namespace sorrel
