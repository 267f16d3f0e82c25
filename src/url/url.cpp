// The basic URL parser. Each state keeps the name and the step order of the URL Standard so the
// code can be read against it. The input is UTF-8 and is walked byte by byte: every decision
// the parser takes is on ASCII, and every encode set encodes all non-ASCII bytes, so this equals
// walking code points.
#include "url/url.hpp"

#include "url/ascii.hpp"
#include "url/percent_encode.hpp"

namespace kestrune::url {

namespace {

// Value of c_ at the end of the input. Being negative, it can't equal a byte from 0 to 255, so
// is() is false for it.
constexpr int kEof = -1;

// Steps of the parse. A full parse starts at SchemeStart; the setters pass one of these as the
// override to enter at the part they change. Host and Hostname share a handler and differ in
// whether a port may follow.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Hostname,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

bool is_c0_control_or_space(char c) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, pass the
    // test and be trimmed.
    return static_cast<unsigned char>(c) <= 0x20;
}
bool is_tab_or_newline(char c) {
    return c == '\t' || c == '\n' || c == '\r';
}

// Takes "C:" and "C|" alike. The normalized test accepts the colon form alone, which is the form
// path_state stores for a drive.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// A drive letter counts if the text ends right after it or a delimiter follows: "C|" and "C:/x"
// match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_single_dot_segment(std::string_view s) {
    return s == "." || equals_ascii_case_insensitive(s, "%2e");
}
// Segments are never decoded before this test, and '%' is not in the path set, so ".%2E" arrives
// as typed and has to be matched in its encoded spellings.
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ascii_case_insensitive(s, ".%2e") ||
           equals_ascii_case_insensitive(s, "%2e.") || equals_ascii_case_insensitive(s, "%2e%2e");
}

// The ends are trimmed for a full parse but not for a setter's value. Tabs and newlines are
// dropped wherever they stand, so "ht\ntp" reads as "http"; spaces inside the text stay.
std::string prepare_input(std::string_view input, bool trim) {
    if (trim) {
        while (!input.empty() && is_c0_control_or_space(input.front()))
            input.remove_prefix(1);
        while (!input.empty() && is_c0_control_or_space(input.back()))
            input.remove_suffix(1);
    }
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if (!is_tab_or_newline(c)) out.push_back(c);
    }
    return out;
}

}  // namespace

// One run of the basic URL parser over `url`, optionally with a state override.
class Parser {
  public:
    // A state returns Done to stop early with success, Failure to stop with error_ set, or nullopt
    // to let the loop go on.
    enum class Outcome { Done, Failure };

    Parser(std::string_view input, const Url* base, Url& url, std::optional<State> state_override)
        : input_(prepare_input(input, !state_override)),
          base_(base),
          url_(url),
          state_override_(state_override),
          state_(state_override.value_or(State::SchemeStart)) {}

    // Runs one state per pass: loads c_ from pointer_, calls the state, then moves the pointer on
    // by one. A state that does --pointer_ therefore hands the same byte to the next state. The
    // end of the input gets a pass too, with c_ equal to kEof, and that is where states flush what
    // they have buffered.
    std::expected<void, ParseError> run() {
        for (;;) {
            c_ = pointer_ < size()
                     ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)])
                     : kEof;
            if (auto step = run_state(); step.has_value()) {
                if (*step == Outcome::Failure) return std::unexpected(error_);
                return {};
            }
            // Tests pointer_ as the state left it. A state that steps back at kEof leaves size() -
            // 1, so the loop continues and the next state sees kEof as well.
            if (pointer_ >= size()) return {};
            ++pointer_;
        }
    }

  private:
    // Signed, because pointer_ can be -1 after a step back; compared with an unsigned size, -1
    // would turn into a huge value and end the loop.
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }
    // The text after the current byte. At kEof the start would be size() + 1, where substr throws,
    // so the guard returns an empty view instead.
    std::string_view remaining() const {
        auto next = static_cast<std::size_t>(pointer_ + 1);
        return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
    }
    // Unlike remaining(), this includes the current byte, which the drive letter tests need
    // because that byte is the letter itself.
    std::string_view from_pointer() const {
        auto here = static_cast<std::size_t>(pointer_);
        return here <= input_.size() ? std::string_view(input_).substr(here) : std::string_view();
    }
    bool is(char ch) const { return c_ == static_cast<unsigned char>(ch); }
    bool is_special() const { return url_.is_special(); }
    bool is_slash_or_special_backslash() const { return is('/') || (is_special() && is('\\')); }
    bool ends_authority() const {
        return c_ == kEof || is('/') || is('?') || is('#') || (is_special() && is('\\'));
    }
    char ch() const { return static_cast<char>(c_); }

    std::optional<Outcome> fail(std::string_view description) {
        // Copied, since the text may belong to a local of the caller, as host.error() does.
        error_ = std::string(description);
        return Outcome::Failure;
    }

    // Drops the last segment, except that a file path holding just a drive letter keeps it, so
    // ".." can't climb above the drive: ["C:", "a"] becomes ["C:"], and ["C:"] stays. An empty
    // path stays empty.
    void shorten_path() {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 &&
            is_normalized_windows_drive_letter(path[0])) {
            return;
        }
        if (!path.empty()) path.pop_back();
    }

    std::optional<Outcome> run_state() {
        switch (state_) {
            case State::SchemeStart:
                return scheme_start_state();
            case State::Scheme:
                return scheme_state();
            case State::NoScheme:
                return no_scheme_state();
            case State::SpecialRelativeOrAuthority:
                return special_relative_or_authority_state();
            case State::PathOrAuthority:
                return path_or_authority_state();
            case State::Relative:
                return relative_state();
            case State::RelativeSlash:
                return relative_slash_state();
            case State::SpecialAuthoritySlashes:
                return special_authority_slashes_state();
            case State::SpecialAuthorityIgnoreSlashes:
                return special_authority_ignore_slashes_state();
            case State::Authority:
                return authority_state();
            case State::Host:
            case State::Hostname:
                return host_state();
            case State::Port:
                return port_state();
            case State::File:
                return file_state();
            case State::FileSlash:
                return file_slash_state();
            case State::FileHost:
                return file_host_state();
            case State::PathStart:
                return path_start_state();
            case State::Path:
                return path_state();
            case State::OpaquePath:
                return opaque_path_state();
            case State::Query:
                return query_state();
            case State::Fragment:
                return fragment_state();
        }
        return std::nullopt;
    }

    // A scheme has to start with a letter. In a full parse other input, even an empty one, goes to
    // NoScheme at the same byte; under an override it fails, so a setter value is not taken as a
    // relative reference.
    std::optional<Outcome> scheme_start_state() {
        if (c_ != kEof && is_ascii_alpha(ch())) {
            buffer_.push_back(to_ascii_lower(ch()));
            state_ = State::Scheme;
        } else if (!state_override_) {
            state_ = State::NoScheme;
            --pointer_;
        } else {
            return fail("invalid scheme");
        }
        return std::nullopt;
    }

    std::optional<Outcome> scheme_state() {
        if (c_ != kEof && (is_ascii_alphanumeric(ch()) || is('+') || is('-') || is('.'))) {
            buffer_.push_back(to_ascii_lower(ch()));
            return std::nullopt;
        }
        if (is(':')) {
            if (state_override_) {
                // A setter may not switch between special and non-special schemes. Ending with
                // Done leaves the scheme as it was, and the setter still reports success.
                if (url_.is_special() != is_special_scheme(buffer_)) return Outcome::Done;
                if ((url_.has_credentials() || url_.port_) && buffer_ == "file") {
                    return Outcome::Done;
                }
                // A file URL may have an empty host, which the other special schemes reject in
                // host_state, so its scheme can't be changed while the host is empty.
                if (url_.scheme_ == "file" && url_.host_ && url_.host_->empty()) {
                    return Outcome::Done;
                }
            }
            url_.scheme_ = buffer_;
            if (state_override_) {
                // A port that was explicit under the old scheme may be the default of the new one:
                // http with port 443 changed to https loses its port.
                if (url_.port_ && url_.port_ == default_port(url_.scheme_)) url_.port_.reset();
                return Outcome::Done;
            }
            // Authority, host, port, path and query handling all collect into this same buffer, so
            // the scheme text must not stay in it.
            buffer_.clear();
            if (url_.scheme_ == "file") {
                state_ = State::File;
            } else if (url_.is_special() && base_ && base_->scheme_ == url_.scheme_) {
                state_ = State::SpecialRelativeOrAuthority;
            } else if (url_.is_special()) {
                state_ = State::SpecialAuthoritySlashes;
            } else if (remaining().starts_with('/')) {
                state_ = State::PathOrAuthority;
                ++pointer_;
            } else {
                url_.opaque_path_ = std::string();
                state_ = State::OpaquePath;
            }
            return std::nullopt;
        }
        if (!state_override_) {
            // No ':' ended the letters, so they were not a scheme; "foo/bar" is read again from
            // its first byte as a relative reference. The pointer is set to -1 because the loop
            // adds one.
            buffer_.clear();
            state_ = State::NoScheme;
            pointer_ = -1;
            return std::nullopt;
        }
        return fail("invalid scheme");
    }

    std::optional<Outcome> no_scheme_state() {
        // Nothing can be resolved against an opaque path except a fragment: with the base
        // "mailto:x", "#f" is accepted and "y" fails.
        if (!base_ || (base_->has_opaque_path() && !is('#'))) {
            return fail("relative URL without a base");
        }
        if (base_->has_opaque_path() && is('#')) {
            url_.scheme_ = base_->scheme_;
            url_.opaque_path_ = base_->opaque_path_;
            url_.query_ = base_->query_;
            // fragment_state dereferences the optional, so it must hold a string before that state
            // is entered. The same goes for query_ and query_state.
            url_.fragment_ = std::string();
            state_ = State::Fragment;
        } else if (base_->scheme_ != "file") {
            state_ = State::Relative;
            --pointer_;
        } else {
            state_ = State::File;
            --pointer_;
        }
        return std::nullopt;
    }

    std::optional<Outcome> special_relative_or_authority_state() {
        if (is('/') && remaining().starts_with('/')) {
            state_ = State::SpecialAuthorityIgnoreSlashes;
            ++pointer_;
        } else {
            state_ = State::Relative;
            --pointer_;
        }
        return std::nullopt;
    }

    // scheme_state has already skipped one slash, so a second one opens an authority. Otherwise
    // the path starts at this byte: "a:/x" stores the segment "x", and serialize_path puts the
    // slash back.
    std::optional<Outcome> path_or_authority_state() {
        if (is('/')) {
            state_ = State::Authority;
        } else {
            state_ = State::Path;
            --pointer_;
        }
        return std::nullopt;
    }

    std::optional<Outcome> relative_state() {
        // Set before the slash test, which treats a backslash as a slash only if url_ already has
        // a special scheme.
        url_.scheme_ = base_->scheme_;
        if (is_slash_or_special_backslash()) {
            state_ = State::RelativeSlash;
            return std::nullopt;
        }
        // Starts from the base's values and then replaces what the input supplies. Empty input
        // changes nothing more, so it yields the base without its fragment.
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (is('?')) {
            url_.query_ = std::string();
            state_ = State::Query;
        } else if (is('#')) {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
        } else if (c_ != kEof) {
            url_.query_.reset();
            // The base's last segment gives way to the new one: "c" against "/a/b" cuts the path
            // to ["a"], and path_state then adds "c".
            shorten_path();
            state_ = State::Path;
            --pointer_;
        }
        return std::nullopt;
    }

    std::optional<Outcome> relative_slash_state() {
        if (is_special() && (is('/') || is('\\'))) {
            state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (is('/')) {
            state_ = State::Authority;
        } else {
            // A single slash means an absolute path: the authority comes from the base, but its
            // path and query are left behind.
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            state_ = State::Path;
            --pointer_;
        }
        return std::nullopt;
    }

    std::optional<Outcome> special_authority_slashes_state() {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (is('/') && remaining().starts_with('/')) {
            ++pointer_;
        } else {
            --pointer_;
        }
        return std::nullopt;
    }

    std::optional<Outcome> special_authority_ignore_slashes_state() {
        if (!is('/') && !is('\\')) {
            state_ = State::Authority;
            --pointer_;
        }
        return std::nullopt;
    }

    // Credentials and host can't be told apart until an '@' or the end of the authority turns up,
    // so the bytes are buffered. An '@' turns the buffer into credentials; at the end, what is
    // left is read again as host and port.
    std::optional<Outcome> authority_state() {
        if (is('@')) {
            // Another '@' shows that the previous one belonged to the credentials, so it is put
            // back encoded: "a@b@h" gives the username "a%40b". The '%' isn't in the userinfo set
            // and is not encoded twice.
            if (at_sign_seen_) buffer_.insert(0, "%40");
            at_sign_seen_ = true;
            for (char code_point : buffer_) {
                // The first ':' alone separates the two parts, and the flag lasts across later '@'
                // signs. "u:p:q@" gives the username "u" and the password "p%3Aq".
                if (code_point == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                auto& target = password_token_seen_ ? url_.password_ : url_.username_;
                append_percent_encoded(target, static_cast<unsigned char>(code_point),
                                       EncodeSet::Userinfo);
            }
            buffer_.clear();
        } else if (ends_authority()) {
            if (at_sign_seen_ && buffer_.empty()) return fail("empty host");
            // Goes back to just before the first buffered byte, and the loop's increment lands on
            // it. With "h:80/" and the slash at index i, the pointer becomes i - 5 and the next
            // byte read is i - 4, the 'h'. This needs one buffered byte per input byte, so nothing
            // may be encoded while it is collected.
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::Host;
        } else {
            buffer_.push_back(ch());
        }
        return std::nullopt;
    }

    std::optional<Outcome> host_state() {
        // A file URL takes no port and allows an empty host, so its setters follow the file host
        // rules, starting at the same byte.
        if (state_override_ && url_.scheme_ == "file") {
            --pointer_;
            state_ = State::FileHost;
        } else if (is(':') && !inside_brackets_) {
            if (buffer_.empty()) return fail("empty host");
            if (state_override_ == State::Hostname) return fail("unexpected port");
            if (auto failed = take_host()) return failed;
            state_ = State::Port;
        } else if (ends_authority()) {
            --pointer_;
            if (is_special() && buffer_.empty()) return fail("empty host");
            // A non-special URL may have an empty host, but not together with credentials or a
            // port. Done makes the setter leave the host unchanged.
            if (state_override_ && buffer_.empty() && (url_.has_credentials() || url_.port_)) {
                return Outcome::Done;
            }
            if (auto failed = take_host()) return failed;
            state_ = State::PathStart;
            if (state_override_) return Outcome::Done;
        } else {
            if (is('[')) inside_brackets_ = true;
            if (is(']')) inside_brackets_ = false;
            buffer_.push_back(ch());
        }
        return std::nullopt;
    }

    // Parses the buffered host into the URL; a failure is returned, success is nullopt.
    std::optional<Outcome> take_host() {
        auto host = parse_host(buffer_, is_special() ? HostKind::Special : HostKind::Opaque);
        if (!host) return fail(host.error());
        url_.host_ = std::move(*host);
        // The port state collects its digits in this buffer, so the host text has to go first.
        buffer_.clear();
        return std::nullopt;
    }

    std::optional<Outcome> port_state() {
        if (c_ != kEof && is_ascii_digit(ch())) {
            buffer_.push_back(ch());
            return std::nullopt;
        }
        // With an override any non-digit ends the number, so set_port("8080abc") stores 8080. In a
        // full parse the same text fails, because 'a' doesn't end the authority.
        if (ends_authority() || state_override_) {
            if (!buffer_.empty()) {
                std::uint32_t port = 0;
                for (char digit : buffer_) {
                    port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                    // Checked after each digit, so the value entering the next step is at most
                    // 65535 and 65535 * 10 + 9 = 655359 fits 32 bits. A long run of digits can't
                    // wrap round to a valid port.
                    if (port > 65535) return fail("invalid port number");
                }
                if (default_port(url_.scheme_) == port) {
                    url_.port_.reset();
                } else {
                    url_.port_ = static_cast<std::uint16_t>(port);
                }
                buffer_.clear();
                if (state_override_) return Outcome::Done;
            }
            // A setter whose value has no leading digits fails. A full parse accepts the empty
            // port in "h:/" and stores nothing.
            if (state_override_) return fail("invalid port number");
            state_ = State::PathStart;
            --pointer_;
            return std::nullopt;
        }
        return fail("invalid port number");
    }

    std::optional<Outcome> file_state() {
        url_.scheme_ = "file";
        url_.host_ = std::string();
        if (is('/') || is('\\')) {
            state_ = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (is('?')) {
                url_.query_ = std::string();
                state_ = State::Query;
            } else if (is('#')) {
                url_.fragment_ = std::string();
                state_ = State::Fragment;
            } else if (c_ != kEof) {
                url_.query_.reset();
                if (!starts_with_windows_drive_letter(from_pointer())) {
                    shorten_path();
                } else {
                    url_.path_.clear();
                }
                state_ = State::Path;
                --pointer_;
            }
        } else {
            state_ = State::Path;
            --pointer_;
        }
        return std::nullopt;
    }

    std::optional<Outcome> file_slash_state() {
        if (is('/') || is('\\')) {
            state_ = State::FileHost;
            return std::nullopt;
        }
        if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
                url_.path_.push_back(base_->path_[0]);
            }
        }
        state_ = State::Path;
        --pointer_;
        return std::nullopt;
    }

    std::optional<Outcome> file_host_state() {
        if (c_ != kEof && !is('/') && !is('\\') && !is('?') && !is('#')) {
            buffer_.push_back(ch());
            return std::nullopt;
        }
        --pointer_;
        if (!state_override_ && is_windows_drive_letter(buffer_)) {
            // The buffer is kept: the path state takes it as the drive letter.
            state_ = State::Path;
        } else if (buffer_.empty()) {
            url_.host_ = std::string();
            if (state_override_) return Outcome::Done;
            state_ = State::PathStart;
        } else {
            auto host = parse_host(buffer_, HostKind::Special);
            if (!host) return fail(host.error());
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            if (state_override_) return Outcome::Done;
            buffer_.clear();
            state_ = State::PathStart;
        }
        return std::nullopt;
    }

    std::optional<Outcome> path_start_state() {
        if (is_special()) {
            state_ = State::Path;
            if (!is('/') && !is('\\')) --pointer_;
        } else if (!state_override_ && is('?')) {
            url_.query_ = std::string();
            state_ = State::Query;
        } else if (!state_override_ && is('#')) {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
        } else if (c_ != kEof) {
            state_ = State::Path;
            if (!is('/')) --pointer_;
        } else if (state_override_ && !url_.host_) {
            url_.path_.emplace_back();
        }
        return std::nullopt;
    }

    std::optional<Outcome> path_state() {
        bool ends_segment = c_ == kEof || is_slash_or_special_backslash() ||
                            (!state_override_ && (is('?') || is('#')));
        if (!ends_segment) {
            // Bytes are encoded as they enter the buffer, so the dot and drive tests see encoded
            // text, and the finished segment can be stored as it is.
            append_percent_encoded(buffer_, static_cast<unsigned char>(c_), EncodeSet::Path);
            return std::nullopt;
        }
        // When the dots end the path, an empty segment is added to keep the trailing slash:
        // "/a/b/.." goes from ["a", "b"] through ["a"] to ["a", ""], written "/a/". With a slash
        // after the dots, the next segment takes that place. A single dot works the same way but
        // removes nothing.
        if (is_double_dot_segment(buffer_)) {
            shorten_path();
            if (!is_slash_or_special_backslash()) url_.path_.emplace_back();
        } else if (is_single_dot_segment(buffer_) && !is_slash_or_special_backslash()) {
            url_.path_.emplace_back();
        } else if (!is_single_dot_segment(buffer_)) {
            // Just the first segment of a file path can be a drive. '|' is not in the path set, so
            // it arrives here unencoded, and "/C|/x" is stored as "/C:/x". shorten_path recognizes
            // the colon form alone.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
                buffer_[1] = ':';
            }
            url_.path_.push_back(buffer_);
        }
        buffer_.clear();
        if (is('?')) {
            url_.query_ = std::string();
            state_ = State::Query;
        }
        if (is('#')) {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
        }
        return std::nullopt;
    }

    std::optional<Outcome> opaque_path_state() {
        auto& path = *url_.opaque_path_;
        if (is('?')) {
            url_.query_ = std::string();
            state_ = State::Query;
        } else if (is('#')) {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
        } else if (is(' ')) {
            // A space right before the query or fragment is encoded so it survives a round trip.
            std::string_view rest = remaining();
            path += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
        } else if (c_ != kEof) {
            // Nearly everything printable stays as typed here, since the control set covers
            // neither quotes nor angle brackets.
            append_percent_encoded(path, static_cast<unsigned char>(c_), EncodeSet::C0Control);
        }
        return std::nullopt;
    }

    std::optional<Outcome> query_state() {
        // Under an override '#' doesn't end the query; it is buffered and comes out as %23. The
        // text is encoded in one go at the end, and special schemes also encode the apostrophe.
        if ((!state_override_ && is('#')) || c_ == kEof) {
            append_percent_encoded(*url_.query_, buffer_,
                                   is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer_.clear();
            if (is('#')) {
                url_.fragment_ = std::string();
                state_ = State::Fragment;
            }
        } else {
            buffer_.push_back(ch());
        }
        return std::nullopt;
    }

    std::optional<Outcome> fragment_state() {
        // Nothing but the end of the input stops a fragment. A further '#' is kept literally, so
        // "#a#b" stores "a#b".
        if (c_ != kEof) {
            append_percent_encoded(*url_.fragment_, static_cast<unsigned char>(c_),
                                   EncodeSet::Fragment);
        }
        return std::nullopt;
    }

    std::string input_;
    // Not owned, and null if there is no base. The two relative states use it unchecked because
    // the states leading to them have tested it.
    const Url* base_;
    // Written in place as parsing goes on, so it can be half filled after a failure. Both callers
    // pass an object they discard in that case.
    Url& url_;
    std::optional<State> state_override_;
    State state_;
    // Scratch text shared by the states; each one that finishes a part clears it, apart from the
    // drive letter handed from FileHost to Path.
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    std::ptrdiff_t pointer_ = 0;
    int c_ = kEof;
    // Meaningful after a Failure outcome, when run() returns it.
    std::string error_;
};

namespace {

// Runs the parser over a copy so that a failing setter leaves the URL as it was.
bool run_with_override(Url& url, std::string_view input, State state) {
    Url copy = url;
    // No base is needed: under an override SchemeStart fails or ends at the colon, and the other
    // entry states don't lead to a relative one.
    Parser parser(input, nullptr, copy, state);
    if (!parser.run()) return false;
    url = std::move(copy);
    return true;
}

}  // namespace

std::expected<Url, ParseError> Url::parse(std::string_view input, const Url* base) {
    Url url;
    Parser parser(input, base, url, std::nullopt);
    if (auto ran = parser.run(); !ran) return std::unexpected(ran.error());
    return url;
}

std::expected<Url, ParseError> Url::parse(std::string_view input, std::string_view base) {
    auto parsed_base = parse(base);
    // A base that doesn't parse returns its own error, and the input is not looked at.
    if (!parsed_base) return parsed_base;
    return parse(input, &*parsed_base);
}

bool Url::is_special() const {
    return is_special_scheme(scheme_);
}

// The setters that ask this do nothing when it is true, yet return true, so a caller can't tell an
// ignored value from an applied one.
bool Url::cannot_have_credentials_or_port() const {
    return !host_ || host_->empty() || scheme_ == "file";
}

std::string Url::serialize_path() const {
    if (opaque_path_) return *opaque_path_;
    std::string out;
    for (const auto& segment : path_) {
        // The slash goes before each segment, not between them: ["a", ""] gives "/a/", and an
        // empty list gives an empty string.
        out.push_back('/');
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (has_credentials()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out.push_back('@');
        }
        out += *host_;
        if (port_) out += ":" + std::to_string(*port_);
    }
    // Keeps a path that starts with an empty segment from reading as a host when re-parsed.
    if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
    out += serialize_path();
    // An empty but present query still prints its "?", so that href() keeps the difference from no
    // query. search() returns an empty string for both.
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = parse(serialize_path());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) {
            return inner->origin();
        }
        return "null";
    }
    if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
        scheme_ == "wss") {
        // host() adds the port if one is stored, and default ports are dropped when parsed, so
        // equal origins compare equal as strings.
        return scheme_ + "://" + host();
    }
    return "null";
}

std::string Url::protocol() const {
    return scheme_ + ":";
}

std::string Url::host() const {
    if (!host_) return "";
    if (!port_) return *host_;
    return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const {
    return host_.value_or("");
}

std::string Url::port() const {
    return port_ ? std::to_string(*port_) : "";
}

std::string Url::pathname() const {
    return serialize_path();
}

std::string Url::search() const {
    return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
    return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

bool Url::set_href(std::string_view value) {
    auto parsed = parse(value);
    if (!parsed) return false;
    *this = std::move(*parsed);
    return true;
}

bool Url::set_protocol(std::string_view value) {
    std::string input(value);
    // scheme_state commits a scheme when it meets a colon. If the value brings its own, as in
    // "https:", parsing stops at that one and the rest is ignored.
    input.push_back(':');
    return run_with_override(*this, input, State::SchemeStart);
}

bool Url::set_username(std::string_view value) {
    if (cannot_have_credentials_or_port()) return true;
    username_.clear();
    // Encoded directly without the parser, so a tab becomes %09 here and is not stripped, and '@'
    // or ':' can't break out of the username.
    append_percent_encoded(username_, value, EncodeSet::Userinfo);
    return true;
}

bool Url::set_password(std::string_view value) {
    if (cannot_have_credentials_or_port()) return true;
    password_.clear();
    append_percent_encoded(password_, value, EncodeSet::Userinfo);
    return true;
}

// The value may include a port: "h:81" sets both, while set_hostname rejects it and changes
// nothing. An opaque-path URL has no place for a host, so the call is ignored.
bool Url::set_host(std::string_view value) {
    if (opaque_path_) return true;
    return run_with_override(*this, value, State::Host);
}

bool Url::set_hostname(std::string_view value) {
    if (opaque_path_) return true;
    return run_with_override(*this, value, State::Hostname);
}

bool Url::set_port(std::string_view value) {
    if (cannot_have_credentials_or_port()) return true;
    // Handled before the parser, which fails under an override when it finds no digits; an empty
    // value is the way to remove the port.
    if (value.empty()) {
        port_.reset();
        return true;
    }
    return run_with_override(*this, value, State::Port);
}

bool Url::set_pathname(std::string_view value) {
    if (opaque_path_) return true;
    Url copy = *this;
    // path_state appends to the list, so the old segments must go first. They are cleared on a
    // copy to keep the URL intact if parsing fails.
    copy.path_.clear();
    if (!run_with_override(copy, value, State::PathStart)) return false;
    *this = std::move(copy);
    return true;
}

bool Url::set_search(std::string_view value) {
    if (value.empty()) {
        query_.reset();
        return true;
    }
    // One leading '?' is optional. '?' isn't in the query set and would otherwise be stored
    // literally. A lone "?" leaves an empty query, not an absent one.
    if (value.front() == '?') value.remove_prefix(1);
    Url copy = *this;
    copy.query_ = std::string();
    if (!run_with_override(copy, value, State::Query)) return false;
    *this = std::move(copy);
    return true;
}

bool Url::set_hash(std::string_view value) {
    if (value.empty()) {
        fragment_.reset();
        return true;
    }
    if (value.front() == '#') value.remove_prefix(1);
    Url copy = *this;
    // Replaces the old text, because fragment_state appends to whatever the string already holds.
    copy.fragment_ = std::string();
    if (!run_with_override(copy, value, State::Fragment)) return false;
    *this = std::move(copy);
    return true;
}

}  // namespace kestrune::url
