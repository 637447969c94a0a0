// docker_mode.cpp: Docker mode: the switch and the rewriting of loopback
// hosts to the Docker host alias.
//
// The rewriting is native but gives, for every string, what these two
// substitutions give, the second running on the result of the first:
//   re.sub(r"//localhost([:/?])", r"//host.docker.internal\1", url)
//   re.sub(r"//127\.0\.0\.1([:/?])", r"//host.docker.internal\1", url)
// Each finds its matches left to right without overlapping, and consumes
// the captured character, so that its scan resumes after it.
//
// Both are found in one pass over the original text.  The second pass
// sees the same text as the first outside the replaced hosts, and no match
// of one can start inside a host replaced by the other (neither host text
// nor the alias holds a "//"); the only contact is a captured "/" that
// begins the other host's "//", which the alias begins with too.  So each
// substitution keeps its own resume position, both in the original's
// coordinates, and the hosts found are replaced in one copy.
#include <algorithm>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compute/jdbc_config/jdbc_config.h"
#include "compute/state.h"

namespace vyn::jdbc_config {
namespace {

// The name Docker gives the host machine inside its containers.
constexpr std::string_view kDockerHostAlias = "//host.docker.internal";
constexpr std::string_view kLoopbackName = "localhost";
constexpr std::string_view kLoopbackAddress = "127.0.0.1";
// "//" and the host: both hosts have the same length.
constexpr Py_ssize_t kHostLength = 2 + 9;
static_assert(kLoopbackName.size() == 9 && kLoopbackAddress.size() == 9);

bool is_captured(Py_UCS4 c) noexcept {
  return c == ':' || c == '/' || c == '?';
}

template <typename Ch>
bool host_at(const Ch* s, std::string_view host) noexcept {
  for (size_t k = 0; k < host.size(); ++k) {
    if (s[k] != static_cast<Ch>(host[k])) return false;
  }
  return true;
}

// The two substitutions' scan, fed with every "//" position p in order.
// A loopback host at p is replaced when its own substitution's scan has
// not passed p yet.
template <typename Ch>
struct Scan {
  const Ch* s;
  Py_ssize_t n;
  Py_ssize_t resume_name = 0, resume_address = 0;

  // Whether a host is replaced at p (which is followed by "//").
  bool replaced_at(Py_ssize_t p) noexcept {
    if (n - p <= kHostLength || !is_captured(s[p + kHostLength])) return false;
    const Ch first = s[p + 2];
    if (first == 'l' && p >= resume_name && host_at(s + p + 2, kLoopbackName)) {
      resume_name = p + kHostLength + 1;
      return true;
    }
    if (first == '1' && p >= resume_address &&
        host_at(s + p + 2, kLoopbackAddress)) {
      resume_address = p + kHostLength + 1;
      return true;
    }
    return false;
  }
};

// Calls visit(p) for every host replaced, in order.
template <typename Ch, typename Visit>
void each_replacement(const Ch* s, Py_ssize_t n, Visit visit) noexcept {
  Scan<Ch> scan{s, n};
  Py_ssize_t i = 0;
  // A host needs "//", nine characters and the captured one.
  const Py_ssize_t last = n - kHostLength - 1;
#if defined(__SSE2__)
  if constexpr (sizeof(Ch) == 1) {
    // Sixteen positions at a time: where a "/" is followed by another.
    const __m128i slash = _mm_set1_epi8('/');
    for (; i + 16 < n && i <= last; i += 16) {
      const auto* at = reinterpret_cast<const __m128i*>(s + i);
      const __m128i here = _mm_cmpeq_epi8(_mm_loadu_si128(at), slash);
      const __m128i next = _mm_cmpeq_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1)), slash);
      auto pairs =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(here, next)));
      while (pairs != 0) {
        const Py_ssize_t p = i + __builtin_ctz(pairs);
        pairs &= pairs - 1;
        if (p <= last && scan.replaced_at(p)) visit(p);
      }
    }
  }
#endif
  for (; i <= last; ++i) {
    if (s[i] == '/' && s[i + 1] == '/' && scan.replaced_at(i)) visit(i);
  }
}

template <typename Ch>
Ref rewrite(PyObject* url) noexcept {
  const Ch* s = static_cast<const Ch*>(PyUnicode_DATA(url));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(url);
  Py_ssize_t count = 0;
  each_replacement(s, n, [&count](Py_ssize_t) noexcept { ++count; });
  if (count == 0) return Ref::borrow(url);

  const auto growth =
      static_cast<Py_ssize_t>(kDockerHostAlias.size()) - kHostLength;
  // Only ASCII text is replaced, so the widest character stays and the
  // result has the same kind as the input.
  const Py_UCS4 maxchar =
      PyUnicode_IS_ASCII(url) ? 127 : PyUnicode_MAX_CHAR_VALUE(url);
  Ref result = Ref::steal(PyUnicode_New(n + count * growth, maxchar));
  if (!result) return {};
  Ch* out = static_cast<Ch*>(PyUnicode_DATA(result.get()));
  Py_ssize_t done = 0;
  each_replacement(s, n, [&](Py_ssize_t at) noexcept {
    out = std::copy(s + done, s + at, out);
    out = std::copy(kDockerHostAlias.begin(), kDockerHostAlias.end(), out);
    done = at + kHostLength;  // the captured character is copied as text
  });
  std::copy(s + done, s + n, out);
  return result;
}

}  // namespace

Ref rewrite_loopback_hosts(PyObject* url) noexcept {
  switch (PyUnicode_KIND(url)) {
    case PyUnicode_1BYTE_KIND:
      return rewrite<Py_UCS1>(url);
    case PyUnicode_2BYTE_KIND:
      return rewrite<Py_UCS2>(url);
    default:
      return rewrite<Py_UCS4>(url);
  }
}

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
  return rewrite_loopback_hosts(args[0]).release();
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
