#pragma once
// QR codes of short texts (payment addresses) drawn as PNG images, for pages that show
// them as data URIs. Knows nothing of payments or the gateway.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qr {

// The QR code of text with error-correction level M, a four-module quiet zone, drawn
// black on white as a grey-scale PNG of size × size pixels (whole pixels per module,
// centred).
base::Result<std::string> PNG(std::string_view text, int size = 280);
// "data:image/png;base64," and the PNG in padded standard base64; "" when it cannot be made.
std::string DataURI(std::string_view text);

}  // namespace qr
