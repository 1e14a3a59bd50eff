#include "app/api/production/common.h"

#include <time.h>

#include <algorithm>

namespace qx {

unsigned __int128 now_millis() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(now.tv_sec) * 1000u + static_cast<unsigned>(now.tv_nsec) / 1000000u;
}

std::string millis_text(unsigned __int128 millis) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(millis % 10)));
    millis /= 10;
  } while (millis != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace qx
