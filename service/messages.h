#pragma once
// The gateway's own texts, as the Windows-1251 bytes they are logged in.

// "Cтарт сервиса " — the first letter is the Latin capital C
inline constexpr char kStartMessagePrefix[] = "C\xF2\xE0\xF0\xF2 \xF1\xE5\xF0\xE2\xE8\xF1\xE0 ";
// "Не найден INI-файл"
inline constexpr char kIniNotFound[] = "\xCD\xE5 \xED\xE0\xE9\xE4\xE5\xED INI-\xF4\xE0\xE9\xEB";
// "Ошибка чтения INI-файла"
inline constexpr char kIniReadError[] =
    "\xCE\xF8\xE8\xE1\xEA\xE0 \xF7\xF2\xE5\xED\xE8\xFF INI-\xF4\xE0\xE9\xEB\xE0";
// "Ошибка открытия СОМ-порта " — "СОМ" in Cyrillic letters
inline constexpr char kComPortError[] =
    "\xCE\xF8\xE8\xE1\xEA\xE0 \xEE\xF2\xEA\xF0\xFB\xF2\xE8\xFF \xD1\xCE\xCC-\xEF\xEE\xF0\xF2\xE0 ";
// "Потеряна связь с СОМ-портом " — the serial port failed while running; "СОМ" in Cyrillic letters
inline constexpr char kComPortLost[] =
    "\xCF\xEE\xF2\xE5\xF0\xFF\xED\xE0 \xF1\xE2\xFF\xE7\xFC \xF1 \xD1\xCE\xCC-\xEF\xEE\xF0\xF2\xEE\xEC ";
// "Восстановлена связь с СОМ-портом " — the failed serial port is open again
inline constexpr char kComPortRestored[] =
    "\xC2\xEE\xF1\xF1\xF2\xE0\xED\xEE\xE2\xEB\xE5\xED\xE0 \xF1\xE2\xFF\xE7\xFC \xF1 "
    "\xD1\xCE\xCC-\xEF\xEE\xF0\xF2\xEE\xEC ";
// "Восстановлена связь с устройством " — a device answers again after an error of its link
inline constexpr char kDeviceRestored[] =
    "\xC2\xEE\xF1\xF1\xF2\xE0\xED\xEE\xE2\xEB\xE5\xED\xE0 \xF1\xE2\xFF\xE7\xFC \xF1 "
    "\xF3\xF1\xF2\xF0\xEE\xE9\xF1\xF2\xE2\xEE\xEC ";
// "Ошибка создания сокетов"
inline constexpr char kSocketsError[] =
    "\xCE\xF8\xE8\xE1\xEA\xE0 \xF1\xEE\xE7\xE4\xE0\xED\xE8\xFF \xF1\xEE\xEA\xE5\xF2\xEE\xE2";
// "Сервис завершился, т.к. он некорректно стартовал!"
inline constexpr char kBadStartEnd[] =
    "\xD1\xE5\xF0\xE2\xE8\xF1 \xE7\xE0\xE2\xE5\xF0\xF8\xE8\xEB\xF1\xFF, \xF2.\xEA. \xEE\xED "
    "\xED\xE5\xEA\xEE\xF0\xF0\xE5\xEA\xF2\xED\xEE \xF1\xF2\xE0\xF0\xF2\xEE\xE2\xE0\xEB!";

inline constexpr char kServiceLogFile[] = "log_service.txt";
inline constexpr char kExceptionLogFile[] = "error_mb.log";
