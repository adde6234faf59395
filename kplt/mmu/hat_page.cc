// The HAT by page: each page's list of its translations, and its referenced and modified attributes.
//
// The attributes are a byte each, so that setting one needs no lock. A translation's use is credited to its page before
// it leaves the list: whoever finds the list empty has seen all there is.
#include <os/ranges.h>
#include <vm/hat_stat.h>

#include "tables.h"

kmutex_t translation_list_locks[LIST_LOCKS];

namespace {

template <typename Choose>
TranslationLink* find_translation(page_t* pp, Choose chosen, hat** owner) {
  MutexGuard guard{list_lock(pp)};
  for (TranslationLink& link : chain<&TranslationLink::next>(pp->p_mapping)) {
    const Translation t = Translation::of(&link);
    if ((*owner != nullptr && t.leaf->owner != *owner) || !chosen(t)) continue;
    *owner = t.leaf->owner;
    return &link;
  }
  return nullptr;
}

// Withdraws one of the page's chosen translations and passes it to finish(). False if there was none. The hat's lock
// comes before the list's, so the list is searched once to learn which hat, and again under that hat's lock.
template <typename Choose, typename Finish>
bool rework_one(page_t* pp, Choose chosen, Finish finish) {
  hat* owner = nullptr;
  if (find_translation(pp, chosen, &owner) == nullptr) return false;
  MutexGuard guard{owner->lock};
  if (TranslationLink* link = find_translation(pp, chosen, &owner)) {
    const Translation t = Translation::of(link);
    finish(t, withdraw(t));
  }
  return true;
}

// Stops at an entry that is withdrawn for the moment, and so hides its use; and returns its hat.
hat* try_gather_use(page_t* pp, PageAttr enough) {
  MutexGuard guard{list_lock(pp)};
  for (TranslationLink& link : chain<&TranslationLink::next>(pp->p_mapping)) {
    if (any(hat_page_getattr(pp, enough))) break;
    const Translation t = Translation::of(&link);
    const pte_t entry = t.entry();
    if (entry == 0 && panicstr == nullptr) return t.leaf->owner;
    hat_page_setattr(pp, entry_use(entry));
  }
  return nullptr;
}

void gather_use(page_t* pp, PageAttr enough) {
  while (hat* busy = try_gather_use(pp, enough)) MutexGuard until_it_is_back{busy->lock};
}

}  // namespace

void account_use(Translation t, pte_t entry) { credit_use(t, entry); }

void retire_translation(Translation t, pte_t entry) { end_translation(t, entry); }

void hat_pageunload(page_t* pp) {
  const auto every = [](Translation) { return true; };
  while (read_once(pp->p_mapping) != nullptr) rework_one(pp, every, retire_translation);
}

PageAttr hat_pagesync(page_t* pp, HatSync flags) {
  if (has(flags, HatSync::clear)) {
    // A running process sets its bits again as fast as they are cleared. What is left is still gathered below.
    for (size_t left = hat_page_getshare(pp); left != 0; left--) {
      if (!rework_one(pp, has_clearable_use, clear_use)) break;
    }
  }

  PageAttr enough = PageAttr::none;
  if (has(flags, HatSync::stop_on_referenced)) enough |= PageAttr::referenced;
  if (has(flags, HatSync::stop_on_modified)) enough |= PageAttr::modified;
  if (read_once(pp->p_mapping) != nullptr) gather_use(pp, enough);
  return hat_page_getattr(pp, PageAttr::both);
}

size_t hat_page_getshare(const page_t* pp) { return read_once(pp->p_share); }

PageAttr hat_page_getattr(const page_t* pp, PageAttr which) {
  return which & ((read_once(pp->p_modified) ? PageAttr::modified : PageAttr::none) |
                  (read_once(pp->p_referenced) ? PageAttr::referenced : PageAttr::none));
}

void hat_page_clrattr(page_t* pp, PageAttr which) {
  if (has(which, PageAttr::modified)) write_once(pp->p_modified, false);
  if (has(which, PageAttr::referenced)) write_once(pp->p_referenced, false);
}
