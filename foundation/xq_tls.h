// TLS of the TCP transports over OpenSSL: the TLS settings of a channel (four optional files)
// and the secured stream they make for one connection.
//
// Above: a channel with an "SSL" child keeps an xq_tls_settings and puts it into the parameter
// block of its transport (xq_tcp.h, field tls); every connection of that transport then calls
// tls_open on its own thread (xq_tcp_canal.h). Below: OpenSSL (libssl, libcrypto); the calls
// that differ between the library's versions are kept together at the top of xq_tls.cpp.
// Policy: TLS 1.2 or later only. A CA file or folder that is set makes the handshake verify the
// peer's certificate against it (a server then also requires one from its client); a CA,
// certificate or key file that cannot be loaded fails the connection with an error naming it.
// Every write goes out with MSG_NOSIGNAL, so a peer that has gone never raises SIGPIPE.
// A TLS connection is never parked in the connection cache: it is closed at a stop or restart.
// Threads: tls_open may be called by several connection threads at once; the settings are read
// only. The library is initialised once per process under a process-wide lock. Messages go to
// the connection's log (its note), the set-up lines without the connection's prefix.
#pragma once

#include <string>

#include "foundation/xq_tcp_canal.h"

namespace xqKIT {

class xq_tls_settings : public i_tcp_tls {
public:
  xq_tls_settings() = default;
  xq_tls_settings(std::string ca_file_path, std::string ca_folder, std::string cert_chain_file,
                  std::string private_key_file)
      : ca_file(std::move(ca_file_path)),
        ca_path(std::move(ca_folder)),
        cert_file(std::move(cert_chain_file)),
        key_file(std::move(private_key_file)) {}

  // Builds the context and the TLS link for the connection's socket and runs the handshake.
  // Null when the set-up failed (logged as errors), the handshake failed, or the transport asked
  // the connection to end while the handshake waited. The caller owns the stream. What the
  // blocker throws while the handshake waits is passed on, after the link has been freed.
  i_tcp_stream* tls_open(xq_tcp_canal& canal) override;

  // Empty texts are absent settings.
  std::string ca_file;    // CA certificates (PEM) to verify the peer
  std::string ca_path;    // folder of hashed CA certificates
  std::string cert_file;  // own certificate chain (PEM)
  std::string key_file;   // own private key (PEM)
};

}  // namespace xqKIT
