#include "foundation/xq_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "foundation/xq_mutex.h"
#include "foundation/xq_sys.h"

namespace xqKIT {

// ---- Library versions ---------------------------------------------------------------------------
// The only calls that differ between OpenSSL 1.1 and 3.x. Everything below uses these.
namespace tls_compat {

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
int load_ca_file(SSL_CTX* ctx, const char* file) {
  return SSL_CTX_load_verify_file(ctx, file);
}
int load_ca_dir(SSL_CTX* ctx, const char* dir) {
  return SSL_CTX_load_verify_dir(ctx, dir);
}
#else
int load_ca_file(SSL_CTX* ctx, const char* file) {
  return SSL_CTX_load_verify_locations(ctx, file, nullptr);
}
int load_ca_dir(SSL_CTX* ctx, const char* dir) {
  return SSL_CTX_load_verify_locations(ctx, nullptr, dir);
}
#endif

void init_library() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                   nullptr);
}

void add_all_digests() {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

}  // namespace tls_compat

namespace {

constexpr int k_handshake_step_ms = 50;  // a waiting handshake looks at the flags this often
constexpr int k_error_list_max = 10;
constexpr int k_shared_ciphers_max = 2048;

// The process-wide lock of the library's initialisation (and of the digest retry).
xq_mutex& library_lock() {
  static xq_mutex lock;
  return lock;
}

void library_init() {
  static bool done = false;
  xq_mutex_guard guard(library_lock());
  if (done) return;
  tls_compat::init_library();
  done = true;
}

// "name: " then every queued library error (at most 10): a line feed and its text, and a line
// feed and its reason when the library has one. The queue is emptied.
std::string error_list(const std::string& name) {
  std::string text = name + ": ";
  for (int i = 0; i < k_error_list_max; ++i) {
    const unsigned long code = ERR_get_error();
    if (code == 0) break;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += "\n";
    text += buf;
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text += "\n";
      text += reason;
    }
  }
  ERR_clear_error();
  return text;
}

// The library's text of a failed call: the queued errors, or the name of the result code when
// the queue is empty. The queue is emptied.
std::string failure_text(int ssl_error) {
  std::string text;
  for (;;) {
    const unsigned long code = ERR_get_error();
    if (code == 0) break;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  if (!text.empty()) return text;
  switch (ssl_error) {
    case SSL_ERROR_ZERO_RETURN:
      return "SSL_ERROR_ZERO_RETURN";
    case SSL_ERROR_SYSCALL:
      return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_SSL:
      return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ:
      return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE:
      return "SSL_ERROR_WANT_WRITE";
    default:
      return "SSL_ERROR " + std::to_string(ssl_error);
  }
}

// ---- Socket BIO ---------------------------------------------------------------------------------
// The library's own socket BIO writes without MSG_NOSIGNAL; this one is the same over recv and
// send, so that writing to a peer that has gone returns EPIPE instead of raising SIGPIPE.
int bio_fd(BIO* bio) {
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int bio_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  ssize_t r;
  do {
    r = send(bio_fd(bio), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(r);
}

int bio_read(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  ssize_t r;
  do {
    r = recv(bio_fd(bio), data, static_cast<size_t>(len), 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(r);
}

int bio_puts(BIO* bio, const char* text) {
  return bio_write(bio, text, static_cast<int>(std::char_traits<char>::length(text)));
}

long bio_ctrl(BIO* bio, int cmd, long num, void* ptr) {
  (void)num;
  switch (cmd) {
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = bio_fd(bio);
      return bio_fd(bio);
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO* bio) {
  // The socket belongs to the connection, which closes it.
  (void)bio;
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = nullptr;
  xq_mutex_guard guard(library_lock());
  if (method == nullptr) {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "xq socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_puts(m, bio_puts);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
      BIO_meth_set_destroy(m, bio_destroy);
    }
    method = m;  // lives until the process ends
  }
  return method;
}

// Binds the TLS link to the socket through the BIO above; false on failure.
bool bind_socket(SSL* ssl, int sock) {
  BIO_METHOD* method = socket_method();
  if (method == nullptr) return false;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(sock)));
  SSL_set_bio(ssl, bio, bio);  // the link owns the BIO from here on
  return true;
}

// ---- The stream ---------------------------------------------------------------------------------
class tls_stream : public i_tcp_stream {
public:
  tls_stream(xq_tcp_canal& canal, SSL_CTX* ctx, SSL* ssl) : canal_(canal), ctx_(ctx), ssl_(ssl) {}
  ~tls_stream() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  tls_stream(const tls_stream&) = delete;
  tls_stream& operator=(const tls_stream&) = delete;

  bool buffered() override { return SSL_pending(ssl_) > 0; }

  int read(uint8_t* buf, int len) override {
    const int r = SSL_read(ssl_, buf, len);
    if (r > 0) return r;
    const int e = SSL_get_error(ssl_, r);
    if (r < 0 && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)) {
      return i_connection_io::read_again;
    }
    // After a clean close_notify our own close_notify may still be sent; after anything else
    // the library must not be asked to shut down.
    if (e != SSL_ERROR_ZERO_RETURN) fatal_ = true;
    if (r == 0) {
      canal_.note().err("SSL_read: closed by a remote side " + failure_text(e));
      return i_connection_io::read_end;
    }
    std::string text = "SSL_read: " + failure_text(e);
    if (e == SSL_ERROR_SYSCALL && errno != 0) text += "\n" + xq_strerror(errno);
    canal_.note().err_once(text);
    return i_connection_io::read_failed;
  }

  int write(const uint8_t* buf, int len) override {
    const int r = SSL_write(ssl_, buf, len);
    if (r > 0) return r;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) return write_want_read;
    if (e == SSL_ERROR_WANT_WRITE) return write_want_write;
    fatal_ = true;
    std::string text = "SSL_write: " + failure_text(e);
    if (e == SSL_ERROR_SYSCALL && errno != 0) text += "\n" + xq_strerror(errno);
    canal_.note().err_once(text);
    return write_failed;
  }

  void finish() override {
    if (fatal_) return;
    fatal_ = true;  // once
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

private:
  xq_tcp_canal& canal_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  bool fatal_ = false;
};

// Frees what a failed set-up made so far.
void release(SSL_CTX* ctx, SSL* ssl) {
  if (ssl != nullptr) SSL_free(ssl);
  if (ctx != nullptr) SSL_CTX_free(ctx);
  ERR_clear_error();
}

// Waits at most one handshake step for the socket in the direction the library asked for.
void wait_step(int sock, bool for_read) {
  pollfd p{};
  p.fd = sock;
  p.events = for_read ? POLLIN : POLLOUT;
  poll(&p, 1, k_handshake_step_ms);
}

}  // namespace

i_tcp_stream* xq_tls_settings::tls_open(xq_tcp_canal& canal) {
  using level = xq_tcp_note::t_level;
  xq_tcp_note& note = canal.note();
  const bool server = canal.server_side();
  library_init();
  ERR_clear_error();

  const SSL_METHOD* method = server ? TLS_server_method() : TLS_client_method();
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) {
    note.say(level::war, error_list("SSL_CTX_new"));
    note.say(level::war, "call OpenSSL_add_all_digests");
    {
      xq_mutex_guard guard(library_lock());
      tls_compat::add_all_digests();
    }
    ctx = SSL_CTX_new(method);
    if (ctx == nullptr) {
      note.say(level::err, error_list("SSL_CTX_new"));
      return nullptr;
    }
  }
  // Protocol versions below TLS 1.2 are broken; a peer that offers only those is refused.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    note.say(level::err, error_list("SSL_CTX_set_min_proto_version"));
    release(ctx, nullptr);
    return nullptr;
  }

  // Files that are set but cannot be loaded end the connection: going on without them would
  // run the link without the checks or the identity the configuration asks for.
  if (!ca_file.empty()) note.say(level::mes, "cafile: " + ca_file);
  if (!ca_path.empty()) note.say(level::mes, "capath: " + ca_path);
  // A CA file and a CA folder are both verification locations: a failure of either gives the
  // same error list name.
  if (!ca_file.empty() && tls_compat::load_ca_file(ctx, ca_file.c_str()) != 1) {
    note.say(level::err,
             error_list("SSL_CTX_load_verify_dir") + "\ncannot load CA file " + ca_file);
    release(ctx, nullptr);
    return nullptr;
  }
  if (!ca_path.empty() && tls_compat::load_ca_dir(ctx, ca_path.c_str()) != 1) {
    note.say(level::err,
             error_list("SSL_CTX_load_verify_dir") + "\ncannot load CA folder " + ca_path);
    release(ctx, nullptr);
    return nullptr;
  }
  if (!ca_file.empty() || !ca_path.empty()) {
    // With a CA to check against, a peer without a certificate is refused too.
    SSL_CTX_set_verify(
        ctx, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, nullptr);
  }
  if (!cert_file.empty()) {
    note.say(level::mes, "certfile: " + cert_file);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
      note.say(level::err, error_list("SSL_CTX_use_certificate_chain_file") +
                               "\ncannot load certificate file " + cert_file);
      release(ctx, nullptr);
      return nullptr;
    }
  }
  if (!key_file.empty()) {
    note.say(level::mes, "keyfile: " + key_file);
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      note.say(level::err, error_list("SSL_CTX_use_PrivateKey_file") +
                               "\ncannot load private key file " + key_file);
      release(ctx, nullptr);
      return nullptr;
    }
  }

  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    note.say(level::err, error_list("SSL_new"));
    release(ctx, nullptr);
    return nullptr;
  }
  note.say(level::mes, std::string("ver: ") + SSL_get_version(ssl));
  std::string ciphers;
  for (int i = 0;; ++i) {
    const char* c = SSL_get_cipher_list(ssl, i);
    if (c == nullptr) break;
    if (i > 0) ciphers += ":";
    ciphers += c;
  }
  note.say(level::mes, "ciphers: " + ciphers);

  if (!bind_socket(ssl, canal.socket())) {
    note.say(level::err, error_list("SSL_set_fd"));
    release(ctx, ssl);
    return nullptr;
  }

  for (;;) {
    errno = 0;
    const int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (r == 1) break;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      wait_step(canal.socket(), e == SSL_ERROR_WANT_READ);
      bool end = true;
      try {
        end = canal.must_end();
      } catch (...) {
        // The blocker is component code; what it throws goes on to the connection's thread,
        // which logs it, but the link and its context are freed first.
        release(ctx, ssl);
        throw;
      }
      if (end) {
        release(ctx, ssl);
        return nullptr;
      }
      continue;
    }
    const int sys_error = errno;
    std::string text = std::string(server ? "SSL_accept : " : "SSL_connect: ") + failure_text(e);
    if (e == SSL_ERROR_SYSCALL && sys_error != 0) text += "\n" + xq_strerror(sys_error);
    note.say(level::err, text);
    release(ctx, ssl);
    return nullptr;
  }

  if (server) {
    char shared[k_shared_ciphers_max];
    shared[0] = 0;
    if (SSL_get_shared_ciphers(ssl, shared, sizeof shared) == nullptr) shared[0] = 0;
    note.say(level::mes, std::string("shared ciphers: ") + shared);
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  note.say(level::mes, std::string(server ? "ACCEPTED" : "CONNECTED") + ": current cipher: " +
                           SSL_CIPHER_get_version(cipher) + ": " + SSL_CIPHER_get_name(cipher));
  return new tls_stream(canal, ctx, ssl);
}

}  // namespace xqKIT
