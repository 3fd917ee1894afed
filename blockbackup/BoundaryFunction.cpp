#include "blockbackup/BoundaryFunction.h"

#include "foundation/KDException.h"

void BoundaryFunction::SetBlockSizes(int minimum, int divisor, int maximum) {
    // A divisor of 0 would divide by zero; a maximum of 0 would answer "boundary"
    // forever without taking a byte.
    if (minimum < 0) KD_THROW_MSG(xAssertFailed, "minimum >= 0");
    if (divisor < 1) KD_THROW_MSG(xAssertFailed, "divisor > 0");
    if (maximum < 1) KD_THROW_MSG(xAssertFailed, "maximum > 0");
    minimumBlockSize_ = minimum;
    divisor_ = divisor;
    maximumBlockSize_ = maximum;
}
