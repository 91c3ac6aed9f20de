#include "corr/correlate.h"

namespace vardelix {

// Placeholder until the correlation driver lands.
void correlate() {}

}  // namespace vardelix
