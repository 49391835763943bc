// The signed 32-bit decimal reading shared by the version rule and the configuration's numbers.
#pragma once

#include <QStringView>

#include <cstdint>
#include <optional>

// Leading spaces, one optional sign, then decimal digits up to the end; nothing else (a trailing
// space included), and nothing outside the signed 32-bit range (no wrap-around).
std::optional<std::int32_t> readDecimalInt32(QStringView text);
