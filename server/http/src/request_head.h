#pragma once

// What the server learns of a request before its body: the decoded path,
// the head as the screening reads it, and who the client is (the peer, or
// the client a trusted proxy names) with the request's ID.

#include <microhttpd.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/client_address.h"
#include "http/screening.h"

namespace server {

// The path of a request target: everything before the query, with %XX
// decoded (a decoded path may hold any byte, NUL and line breaks included).
std::string decode_path(std::string_view target);

// A peer's IP address as text: dotted for IPv4 (also when mapped into
// IPv6), RFC 5952 form for IPv6; empty when unknown.
std::string address_text(const sockaddr* address);

// A short random name for one exchange, for matching log lines with the
// answer a client saw. Not a secret: it only has to be unlikely to repeat.
std::string make_request_id();

// The request's headers in arrival order, viewing the server's copies.
std::vector<std::pair<std::string_view, std::string_view>> headers_of(MHD_Connection* connection);

// Behind a trusted proxy, the client and the request's ID are the ones the
// proxy names in `head`; anyone else's forwarding headers are ignored and
// both are left as they are.
void identify_client(const std::vector<AddressRange>& trusted_proxies, const std::string& peer,
                     const RequestHead& head, std::string& client_address, std::string& request_id);

}  // namespace server
