// One log line per request on stdout:  <origin> <method> <target> <status> "<User-Agent>"
// A request that is not answered at once (the hang scenario, a held game-data chunk) is logged
// when it arrives, with the status "-", so that scripts waiting on the log see it.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

namespace kestrune::devportal {

class RequestLog {
  public:
    explicit RequestLog(std::string origin) : origin_(std::move(origin)) {}

    const std::string& origin() const { return origin_; }

    // Installs the logger that writes a line after each answer.
    void attach(httplib::Server& server) const;

    // Writes the line now with the status "-"; the logger skips this request when it ends.
    void unanswered(const httplib::Request& request) const;

  private:
    void write(const httplib::Request& request, std::string_view status) const;

    std::string origin_;
};

}  // namespace kestrune::devportal
