#include "rpc/message.hpp"

namespace hp::rpc {

RpcMessage RpcMessage::NewResponse() const {
  RpcMessage response;
  response.header = header.ResponseHeader();
  response.servicePath = servicePath;
  response.serviceMethod = serviceMethod;
  return response;
}

}  // namespace hp::rpc
