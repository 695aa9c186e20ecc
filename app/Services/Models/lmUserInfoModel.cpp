/*
 * Reads the user record from JSON key by key, mostly mapping snake_case keys onto camelCase
 * fields. Balance is read as a floating number, the state and flag keys and agent_uid as integers,
 * overview_page as a boolean, and the rest as text.
 */
#include "app/Services/Models/lmUserInfoModel.h"

#include "app/Services/Models/jsonReader.h"

namespace hxapp {

using namespace json;

LMUserInfoModel::LMUserInfoModel(const QJsonValue& j)
    : ipIsp(text(j, "ip_isp")),
      authAccount(text(j, "auth_account")),
      ipHomeRegion(text(j, "ip_home_region")),
      phone(text(j, "phone")),
      sellerPhone(text(j, "seller_phone")),
      contact(text(j, "contact")),
      headImage(text(j, "head_image")),
      nickname(text(j, "nickname")),
      seller(text(j, "seller")),
      balance(number(j, "balance")),
      ip(text(j, "ip")),
      realNameState(int64(j, "real_name_state")),
      authPassword(text(j, "auth_password")),
      canGetByCurrentIp(int64(j, "can_get_by_current_ip")),
      overviewPage(boolean(j, "overview_page")),
      isDistributor(int64(j, "is_distributor")),
      uid(text(j, "uid")),
      login_credential(text(j, "login_credential")),
      agent_uid(int64(j, "agent_uid")) {}

}  // namespace hxapp
