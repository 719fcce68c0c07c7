// The client's way to the internal-operations facade.
#include "pellix/facade/dangerous_internal_client.h"

namespace pellix {

facade::DangerousInternalClient Client::DangerousInternals() { return facade::DangerousInternalClient(this); }

}  // namespace pellix
