#include "request_log.hpp"

#include <cstdio>
#include <mutex>

namespace kestrune::devportal {

namespace {

std::mutex output_mutex;

// The logger runs on the worker thread that ran the handler, right after it.
thread_local bool already_logged = false;

// Keeps one request on one line whatever the client sends in its User-Agent.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

void RequestLog::attach(httplib::Server& server) const {
    server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        if (already_logged) {
            already_logged = false;
            return;
        }
        write(request, std::to_string(response.status));
    });
}

void RequestLog::unanswered(const httplib::Request& request) const {
    write(request, "-");
    already_logged = true;
}

void RequestLog::write(const httplib::Request& request, std::string_view status) const {
    // The raw request target (path and query as sent) cannot hold spaces or line breaks.
    const std::string& target = request.target.empty() ? request.path : request.target;
    std::string line = origin_ + ' ' + request.method + ' ' + escaped(target) + ' ' +
                       std::string(status) + " \"" +
                       escaped(request.get_header_value("User-Agent")) + "\"\n";
    std::lock_guard lock(output_mutex);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace kestrune::devportal
