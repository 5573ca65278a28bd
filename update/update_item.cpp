/*
 * Sets up, copies and inverts the record of one update, whose bundle and restore bundle have
 * matching checksum and size fields.
 */
#include "update_item.h"

#include <utility>

CUpdateItem::CUpdateItem()
    : onhold(false), blocking(false), state(ITEM_NONE), size(0), fullsize(0), rsize(0),
      rfullsize(0), dnlItem(nullptr), progressBar(nullptr), checked(false)
{
}

CUpdateItem::~CUpdateItem() = default;

// other is read without a null check.
void CUpdateItem::Copy(CUpdateItem *other)
{
    id = other->id;
    date = other->date;
    description = other->description;
    message = other->message;
    onhold = other->onhold;
    blocking = other->blocking;
    state = other->state;
    checksum = other->checksum;
    size = other->size;
    fullsize = other->fullsize;
    rchecksum = other->rchecksum;
    rsize = other->rsize;
    rfullsize = other->rfullsize;
    uchecksum = other->uchecksum;
}

// A second call undoes the first; uchecksum takes no part.
void CUpdateItem::Inverse()
{
    std::swap(checksum, rchecksum);
    std::swap(size, rsize);
    std::swap(fullsize, rfullsize);
}
