// Reader access of the engine: listing readers, power on with the ATR, disconnecting.
#include "libApduEngine.h"

namespace quillon {

bool TApduEngine::ListReaders(TReaderBox*)
{
    return false;
}

bool TApduEngine::PowerOn()
{
    return false;
}

void TApduEngine::DisconnectCard() {}

void MultiStringToList(std::vector<std::string>& list, const char*, size_t)
{
    list.clear();
}

} // namespace quillon
