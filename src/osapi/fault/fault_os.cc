#include "osapi/fault/fault_os.h"

#include <algorithm>
#include <cstring>

namespace orv {

// Every entry counts the calls it matches; the first one due fires.
const FaultOs::Fault* FaultOs::Match(Op op, const char* name) {
  if (plan_.empty()) return nullptr;
  Entry* due = nullptr;
  for (Entry& e : plan_) {
    if (e.fault.op != op) continue;
    if (!e.fault.target.empty() && std::strstr(name, e.fault.target.c_str()) == nullptr)
      continue;
    ++e.seen;
    bool fires = e.seen == e.fault.nth || (e.fault.persistent && e.seen > e.fault.nth);
    if (fires && !due) due = &e;
  }
  if (!due) return nullptr;
  ++due->fired;
  return &due->fault;
}

const char* FaultOs::NameOf(OsHandle h) const {
  auto it = names_.find(h);
  return it == names_.end() ? "" : it->second.c_str();
}

OsHandle FaultOs::CreateFile(const char* name, uint32_t access, uint32_t share,
                             uint32_t creation, uint32_t* error) {
  if (const Fault* f = Match(Op::kCreate, name)) {
    *error = f->error;
    return kInvalidHandle;
  }
  OsHandle h = inner_->CreateFile(name, access, share, creation, error);
  // Names are kept only while there is a plan, so that a plain pass-through
  // allocates nothing.
  if (h != kInvalidHandle && !plan_.empty()) names_[h] = name;
  return h;
}

bool FaultOs::ReadFile(OsHandle h, void* buf, uint32_t count, uint32_t* done,
                       uint32_t* error) {
  if (const Fault* f = Match(Op::kRead, NameOf(h))) {
    if (f->partial < 0) {
      *error = f->error;
      return false;
    }
    count = std::min<uint32_t>(count, static_cast<uint32_t>(f->partial));
  }
  return inner_->ReadFile(h, buf, count, done, error);
}

bool FaultOs::WriteFile(OsHandle h, const void* buf, uint32_t count,
                        uint32_t* done, uint32_t* error) {
  if (const Fault* f = Match(Op::kWrite, NameOf(h))) {
    if (f->partial < 0) {
      *error = f->error;
      return false;
    }
    count = std::min<uint32_t>(count, static_cast<uint32_t>(f->partial));
  }
  return inner_->WriteFile(h, buf, count, done, error);
}

bool FaultOs::CloseHandle(OsHandle h, uint32_t* error) {
  if (const Fault* f = Match(Op::kClose, NameOf(h))) {
    *error = f->error;
    return false;
  }
  bool ok = inner_->CloseHandle(h, error);
  if (ok) names_.erase(h);
  return ok;
}

bool FaultOs::GetFileSize(OsHandle h, uint64_t* size, uint32_t* error) {
  if (const Fault* f = Match(Op::kFileSize, NameOf(h))) {
    *error = f->error;
    return false;
  }
  return inner_->GetFileSize(h, size, error);
}

uint32_t FaultOs::GetFileAttributes(const char* name) {
  if (Match(Op::kAttributes, name)) return OS_INVALID_FILE_ATTRIBUTES;
  return inner_->GetFileAttributes(name);
}

bool FaultOs::GetDiskFreeSpace(const char* dir, uint64_t* free_to_caller,
                               uint32_t* error) {
  if (const Fault* f = Match(Op::kFreeSpace, dir)) {
    *error = f->error;
    return false;
  }
  return inner_->GetDiskFreeSpace(dir, free_to_caller, error);
}

uint32_t FaultOs::GetTapeStatus(OsHandle h) {
  if (const Fault* f = Match(Op::kTapeStatus, NameOf(h))) return f->error;
  return inner_->GetTapeStatus(h);
}

uint32_t FaultOs::GetTapeParameters(OsHandle h, uint32_t op, uint32_t* size,
                                    void* info) {
  if (const Fault* f = Match(Op::kGetTapeParams, NameOf(h))) return f->error;
  return inner_->GetTapeParameters(h, op, size, info);
}

uint32_t FaultOs::SetTapeParameters(OsHandle h, uint32_t op, const void* info) {
  if (const Fault* f = Match(Op::kSetTapeParams, NameOf(h))) return f->error;
  return inner_->SetTapeParameters(h, op, info);
}

uint32_t FaultOs::WriteTapemark(OsHandle h, uint32_t type, uint32_t count,
                                bool immediate) {
  if (const Fault* f = Match(Op::kTapemark, NameOf(h))) return f->error;
  return inner_->WriteTapemark(h, type, count, immediate);
}

uint32_t FaultOs::PrepareTape(OsHandle h, uint32_t op, bool immediate) {
  if (const Fault* f = Match(Op::kPrepareTape, NameOf(h))) return f->error;
  return inner_->PrepareTape(h, op, immediate);
}

}  // namespace orv
