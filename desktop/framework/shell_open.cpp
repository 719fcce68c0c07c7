/*
 * Parses the text as an absolute URL, then checks scheme and host, and stops at the first failure.
 */
#include "desktop/framework/shell_open.h"

#include <boost/url/parse.hpp>

namespace tolm::desktop::framework {

base::Status check_web_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return base::Fail(base::Error::New("shell open: not a URL: " + base::Quote(url)));
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return base::Fail(base::Error::New("shell open: only http and https links open: " + base::Quote(url)));
  }
  if (!parsed->has_authority() || parsed->host().empty()) {
    return base::Fail(base::Error::New("shell open: no host in " + base::Quote(url)));
  }
  return base::Ok();
}

}  // namespace tolm::desktop::framework
