// hooks.cpp: the parts of builders that a table cannot say: the optional
// settings that depend on a second look at a key.
#include "compute/jdbc_config/databases.h"
#include "compute/pyutil.h"

namespace vyn::jdbc_config {

// "ssl" as the PostgreSQL driver's own switch, and "sslmode" with the
// credentials' value: the driver reads "ssl=true" as full verification and
// "ssl=false" still as "try TLS first", so the libpq-style mode must travel
// as well (the driver honours "sslmode" over "ssl").
int postgres_ssl(CredsReader& creds, Properties& properties) noexcept {
  const Names& n = names();
  Ref mode = creds.get(n.sslmode, nullptr);
  if (!mode) return -1;
  const int set = truth(mode.get());
  if (set <= 0) return set;
  mode = creds.item(n.sslmode);
  if (!mode) return -1;
  const int not_disable =
      PyUnicode_CheckExact(mode.get())
          ? !str_equal(mode.get(), n.disable)
          : PyObject_RichCompareBool(mode.get(), n.disable, Py_NE);
  if (not_disable < 0) return -1;
  if (properties.set(n.ssl, not_disable ? n.true_ : n.false_) < 0 ||
      properties.set(n.sslmode, mode.get()) < 0) {
    return -1;
  }
  return 1;
}

// Service-account authentication, all three settings or none.
int bigquery_keyfile(CredsReader& creds, Properties& properties) noexcept {
  const Names& n = names();
  Ref keyfile = creds.get(n.keyfile, nullptr);
  if (!keyfile) return -1;
  const int set = truth(keyfile.get());
  if (set <= 0) return set;
  if (properties.set(n.OAuthType, n.zero) < 0) return -1;
  Ref email = creds.get(n.client_email, n.empty);
  if (!email || properties.set(n.OAuthServiceAcctEmail, email.get()) < 0) {
    return -1;
  }
  keyfile = creds.item(n.keyfile);
  if (!keyfile || properties.set(n.OAuthPvtKeyPath, keyfile.get()) < 0) {
    return -1;
  }
  return 1;
}

}  // namespace vyn::jdbc_config
