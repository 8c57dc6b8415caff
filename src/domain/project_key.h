// Project keys, a rule of the domain: every remote address of a working copy
// brought into one canonical form, so that the scp form, the https form and
// the ssh form of a repository's address all name the same project. The
// store applies it to the keys in heartbeats and the API to the keys of the
// projects it creates; both must give the same key for the same address, so
// this is the only copy of the rule.
//
// The rules, the first that decides gives the key:
//  1. Surrounding Unicode white space goes; nothing left gives "".
//  2. git@host:path (prefix in any case) gives https://host/path, the host
//     lower-cased, the path without surrounding "/" and one ".git" ending.
//     Without a colon after the prefix, or with it first, the text is kept.
//  3. A text that is no URL with a host name: host:path as in rule 2 (a user
//     and its "@" stay in the host), unless there is no colon, the colon
//     comes first or the text holds "://" anywhere: then it is kept.
//  4. A URL whose scheme is not http, https, ssh or git is kept.
//  5. Otherwise https://, the lower-cased host (no port, no IPv6 brackets)
//     and the decoded path without trailing "/" and one ".git" ending; user
//     information, port, query and fragment go.
// "Kept" means trimmed and otherwise unchanged. Lower-casing is Unicode's
// simple mapping, and each byte of invalid UTF-8 in a host becomes U+FFFD:
// the keys already stored were made that way, and another mapping would
// split a project's old reports from its new ones.
//
// What counts as a URL is what boost::urls::parse_uri accepts (RFC 3986),
// with two adjustments:
//  - a text beginning with "//" (a network-path reference, which parse_uri
//    refuses) is read with parse_uri_reference; it has no scheme, so rule 4
//    keeps it when it names a host;
//  - an authority followed by a path that does not begin with "/" is taken
//    as unparsable: that is how Boost reads a port that is not a number
//    ("https://host:abc/x" would otherwise give the host "host" and the
//    path "abc/x").
//  - a host name whose escapes decode to a delimiter of the authority
//    (":", "/", "?", "#", "@", "[" or "]") is taken as unparsable: no host
//    has such a name, and the key would name another host when read again.
// So these are unparsable and left to rule 3: a bad percent escape, a blank
// or other character outside RFC 3986 anywhere in the text, a port that is
// not all digits, and any text without a scheme. A port of any length of
// digits is accepted (and dropped).
//
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace domain {

std::string NormalizeProjectKey(std::string_view raw);

}  // namespace domain
