/*
 * Fills the table with pointers to the client's services, owning none.
 */
#include "warden/provider/api/api.h"

namespace tq::warden::provider::api {

Table Table::For(apiclient::Client& client) {
  return Table{&client.Agents(), &client.Events(), &client.Hosts(), &client.Ping(), &client.Tokens()};
}

}  // namespace tq::warden::provider::api
