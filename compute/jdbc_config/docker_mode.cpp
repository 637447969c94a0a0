// docker_mode.cpp: Docker mode: the switch and the rewriting of loopback
// hosts to the Docker host alias.
//
// The rewriting is native but gives, for every string, what these two
// substitutions give, the second running on the result of the first:
//   re.sub(r"//localhost([:/?])", r"//host.docker.internal\1", url)
//   re.sub(r"//127\.0\.0\.1([:/?])", r"//host.docker.internal\1", url)
// That is: matches are found left to right without overlapping, and the
// captured character is kept and consumed, so scanning resumes after it.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "compute/jdbc_config/jdbc_config.h"
#include "compute/state.h"

namespace vyn::jdbc_config {
namespace {

// The name Docker gives the host machine inside its containers.
constexpr std::string_view kDockerHostAlias = "//host.docker.internal";
constexpr std::string_view kLoopbackName = "//localhost";
constexpr std::string_view kLoopbackAddress = "//127.0.0.1";

bool is_captured(Py_UCS4 c) noexcept {
  return c == ':' || c == '/' || c == '?';
}

// Finds the next match at or after `from`: the position of its "//", or -1.
// A match is the host text followed by a captured character.
template <typename Ch>
Py_ssize_t next_match(const Ch* s, Py_ssize_t n, Py_ssize_t from,
                      std::string_view host) noexcept {
  const auto len = static_cast<Py_ssize_t>(host.size());
  for (Py_ssize_t at = from; n - at > len; ++at) {
    if constexpr (sizeof(Ch) == 1) {
      // One byte per character: memchr skips to the next slash.
      const void* slash =
          memchr(s + at, '/', static_cast<size_t>(n - at - len));
      if (slash == nullptr) return -1;
      at = static_cast<const Ch*>(slash) - s;
    } else if (s[at] != '/') {
      continue;
    }
    Py_ssize_t k = 1;
    while (k < len && s[at + k] == static_cast<Ch>(host[k])) ++k;
    if (k == len && is_captured(s[at + len])) return at;
  }
  return -1;
}

template <typename Ch>
Ref replace_host(PyObject* url, std::string_view host) noexcept {
  const Ch* s = static_cast<const Ch*>(PyUnicode_DATA(url));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(url);
  // The captured character is consumed, so scanning resumes after it.
  const auto step = static_cast<Py_ssize_t>(host.size()) + 1;
  Py_ssize_t count = 0;
  for (Py_ssize_t at = next_match(s, n, 0, host); at >= 0;
       at = next_match(s, n, at + step, host)) {
    ++count;
  }
  if (count == 0) return Ref::borrow(url);

  const auto growth =
      static_cast<Py_ssize_t>(kDockerHostAlias.size() - host.size());
  // Only ASCII text is replaced, so the widest character stays and the
  // result has the same kind as the input.
  const Py_UCS4 maxchar =
      PyUnicode_IS_ASCII(url) ? 127 : PyUnicode_MAX_CHAR_VALUE(url);
  Ref result = Ref::steal(PyUnicode_New(n + count * growth, maxchar));
  if (!result) return {};
  Ch* out = static_cast<Ch*>(PyUnicode_DATA(result.get()));
  Py_ssize_t done = 0;
  for (Py_ssize_t at = next_match(s, n, 0, host); at >= 0;
       at = next_match(s, n, done, host)) {
    out = std::copy(s + done, s + at, out);
    out = std::copy(kDockerHostAlias.begin(), kDockerHostAlias.end(), out);
    *out++ = s[at + step - 1];  // the captured character
    done = at + step;
  }
  std::copy(s + done, s + n, out);
  return result;
}

Ref replace_host(PyObject* url, std::string_view host) noexcept {
  switch (PyUnicode_KIND(url)) {
    case PyUnicode_1BYTE_KIND:
      return replace_host<Py_UCS1>(url, host);
    case PyUnicode_2BYTE_KIND:
      return replace_host<Py_UCS2>(url, host);
    default:
      return replace_host<Py_UCS4>(url, host);
  }
}

}  // namespace

const char rewrite_localhost_for_docker_doc[] =
    "Rewrite localhost and 127.0.0.1 to host.docker.internal for Docker "
    "Spark clusters.\n"
    "\n"
    "Spark workers that run inside Docker containers cannot reach a\n"
    "database on the host machine through the loopback host; they can\n"
    "through host.docker.internal.  When the host machine also maps\n"
    "host.docker.internal to 127.0.0.1 (an /etc/hosts entry), one rewritten\n"
    "URL serves both the Spark driver on the host and the workers in the\n"
    "containers.\n"
    "\n"
    "A loopback host is rewritten wherever it follows '//' and is followed\n"
    "by ':', '/' or '?'; every other character of the URL is kept.\n"
    "\n"
    "Args:\n"
    "    jdbc_url: The JDBC URL to rewrite.\n"
    "\n"
    "Returns:\n"
    "    The URL with loopback hosts replaced by host.docker.internal.\n";

const char set_docker_mode_doc[] =
    "Enable or disable Docker mode for JDBC URL rewriting.\n"
    "\n"
    "While Docker mode is on, build_jdbc_config rewrites localhost and\n"
    "127.0.0.1 in the URLs it returns to host.docker.internal.\n"
    "\n"
    "Args:\n"
    "    enabled: Any object; its truth value switches the mode.\n";

PyObject* rewrite_localhost_for_docker(PyObject*,
                                       PyObject* const* args) noexcept {
  Ref step = replace_host(args[0], kLoopbackName);
  if (!step) return nullptr;
  return replace_host(step.get(), kLoopbackAddress).release();
}

PyObject* set_docker_mode(PyObject* globals, PyObject* const* args) noexcept {
  const int enabled = PyObject_IsTrue(args[0]);
  if (enabled < 0) return nullptr;
  if (store_global(globals, names().docker_mode_enabled,
                   enabled ? Py_True : Py_False) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace vyn::jdbc_config
