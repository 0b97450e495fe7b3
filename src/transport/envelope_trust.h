// Which typed envelopes a listener prints as their sender composed them. A frame's or row's
// body is the sender's own text, so an envelope in it could pose as a control message or as
// a message from another perch; only the envelopes this program's own composers send pass
// through, and only when they name no one but their real sender.
#pragma once

#include <string_view>

namespace yav::transport {

/// True when `message`, delivered to `listener` by `sender` (empty for an anonymous message),
/// may be printed as it is:
/// - it is one typed envelope (`<EVENT ` … `</EVENT>`) whose opening tag holds only
///   `name="value"` attributes, each name once, `type` first;
/// - its type is `commune`, `echo_commune`, `file_drop`, `latent signoff`, or `init_signoff`
///   to a Psyche perch (the only perch a sign-off is addressed to);
/// - a `file_drop` only to a Psyche perch, and only from its Self (never anonymous);
/// - its `from`, when present, is the sender; for an anonymous message, the listener itself
///   or, on a Psyche perch, its Self (the only perches whose envelopes travel anonymously);
/// - but for `init_signoff`, whose body carries stored context as it is, its body is escaped
///   as the composers escape it: no `<` or `>` outside `<br>`, so no second envelope hides in it.
/// Anything else the listener wraps as a msg line from the real sender.
bool envelope_passes_verbatim(std::string_view listener, std::string_view sender,
                              std::string_view message);

}  // namespace yav::transport
