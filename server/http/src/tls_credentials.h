#pragma once

// The certificate and key the HTTPS server presents, replaceable while it
// serves: handshakes ask for the current pair through a callback, so a
// reload changes what new connections see and leaves open ones alone.

#include <string>

#include "core/error.h"

namespace server {

// Reads the PEM certificate chain and private key and, when they load and
// belong together, makes them the pair every later handshake presents.
// Fails with the reason and keeps the pair in use otherwise.
Result<void> install_tls_credentials(const std::string& cert_path, const std::string& key_path);

// The callback for MHD_OPTION_HTTPS_CERT_CALLBACK, presenting the installed pair.
void* tls_certificate_callback();

}  // namespace server
