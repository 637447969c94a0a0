// docker_mode.cpp: Docker mode: the switch and the rewriting of loopback
// hosts to the Docker host alias.
//
// The rewriting is native but gives, for every string, what these two
// substitutions give, the second running on the result of the first:
//   re.sub(r"//localhost([:/?])", r"//host.docker.internal\1", url)
//   re.sub(r"//127\.0\.0\.1([:/?])", r"//host.docker.internal\1", url)
// That is: matches are found left to right without overlapping, and the
// captured character is kept and consumed, so scanning resumes after it.
#include <string_view>

#include "compute/jdbc_config/jdbc_config.h"
#include "compute/state.h"

namespace vyn::jdbc_config {
namespace {

// The name Docker gives the host machine inside its containers.
constexpr std::string_view kDockerHostAlias = "//host.docker.internal";
constexpr std::string_view kLoopbackName = "//localhost";
constexpr std::string_view kLoopbackAddress = "//127.0.0.1";

template <typename Ch>
bool match_at(const Ch* s, Py_ssize_t n, Py_ssize_t i,
              std::string_view host) noexcept {
  const auto len = static_cast<Py_ssize_t>(host.size());
  if (n - i < len + 1) return false;
  for (Py_ssize_t k = 0; k < len; ++k) {
    if (s[i + k] != static_cast<Ch>(host[k])) return false;
  }
  const Ch next = s[i + len];
  return next == ':' || next == '/' || next == '?';
}

template <typename Ch>
Py_ssize_t count_matches(const Ch* s, Py_ssize_t n,
                         std::string_view host) noexcept {
  const auto step = static_cast<Py_ssize_t>(host.size()) + 1;
  Py_ssize_t count = 0;
  for (Py_ssize_t i = 0; i < n;) {
    if (s[i] == '/' && match_at(s, n, i, host)) {
      ++count;
      i += step;
    } else {
      ++i;
    }
  }
  return count;
}

template <typename Ch>
void copy_replacing(const Ch* s, Py_ssize_t n, std::string_view host,
                    Ch* out) noexcept {
  const auto len = static_cast<Py_ssize_t>(host.size());
  for (Py_ssize_t i = 0; i < n;) {
    if (s[i] == '/' && match_at(s, n, i, host)) {
      for (char c : kDockerHostAlias) *out++ = static_cast<Ch>(c);
      *out++ = s[i + len];  // the captured character
      i += len + 1;
    } else {
      *out++ = s[i++];
    }
  }
}

template <typename Ch>
Ref replace_host(PyObject* url, std::string_view host) noexcept {
  const Ch* s = static_cast<const Ch*>(PyUnicode_DATA(url));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(url);
  const Py_ssize_t count = count_matches(s, n, host);
  if (count == 0) return Ref::borrow(url);
  const auto growth =
      static_cast<Py_ssize_t>(kDockerHostAlias.size() - host.size());
  // Only ASCII text is replaced, so the widest character stays and the
  // result has the same kind as the input.
  const Py_UCS4 maxchar =
      PyUnicode_IS_ASCII(url) ? 127 : PyUnicode_MAX_CHAR_VALUE(url);
  Ref result = Ref::steal(PyUnicode_New(n + count * growth, maxchar));
  if (!result) return {};
  copy_replacing(s, n, host, static_cast<Ch*>(PyUnicode_DATA(result.get())));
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
