// Host messages: SendHostMessage delivers synchronously, on the sender's
// thread, to every receiver of the (class, id) pair in registration order.
//
// Every receiver gets the message, whatever the others return; the result is
// the first negative result of a receiver, else errOK (also when no receiver
// is registered). The list is taken when the message is sent and no host lock
// is held while receivers run: a receiver may call into the host and into
// the module, add or remove receivers (effective from the next message).
#include "host_impl.h"

namespace tavrin {

tERROR Host::Impl::Send(hOBJECT obj, tDWORD msg_class, tDWORD msg_id, void* context, void* buffer,
                        tDWORD* size) {
  std::vector<std::shared_ptr<MessageReceiver>> targets;
  {
    std::lock_guard lock(mu);
    if (Find(obj) == nullptr) return errPARAMETER_INVALID;
    ++counters.messages_sent;
    for (const Receiver& r : receivers) {
      if (r.msg_class == msg_class && r.msg_id == msg_id) targets.push_back(r.fn);
    }
  }
  tERROR result = errOK;
  for (const auto& fn : targets) {
    const tERROR r = (*fn)(obj, msg_class, msg_id, context, buffer, size);
    if (r < 0 && result >= 0) result = r;
  }
  return result;
}

int Host::AddReceiver(tDWORD msg_class, tDWORD msg_id, MessageReceiver receiver) {
  auto fn = std::make_shared<MessageReceiver>(std::move(receiver));
  std::lock_guard lock(impl_->mu);
  const int id = impl_->next_receiver_id++;
  impl_->receivers.push_back({id, msg_class, msg_id, std::move(fn)});
  return id;
}

void Host::RemoveReceiver(int id) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->receivers, [id](const Impl::Receiver& r) { return r.id == id; });
}

}  // namespace tavrin
