// Reading the product profile. Values that are shared by every platform sit at
// the top level; platform values (feed address, tracking pages) live under
// `mac`. A top-level value only wins when it carries something.

export function isFilled(value) {
  return !(value === undefined || value === null || value === '' || value === 0 || value === false)
}

export function profileValue(profile, key) {
  const top = profile?.[key]
  if (isFilled(top)) return top
  return profile?.mac?.[key]
}

// `extraInfo` is looked for at the top level only; any JSON value counts,
// as long as the key is there.
export function hasExtraInfo(profile) {
  return profile != null && Object.prototype.hasOwnProperty.call(profile, 'extraInfo')
}

// The six arguments of the `install` command.
export function installArgs(profile) {
  return {
    name: profileValue(profile, 'name'),
    appId: profileValue(profile, 'appId'),
    feedUrl: profileValue(profile, 'feedURL'),
    business: profileValue(profile, 'business'),
    product: profileValue(profile, 'app'),
    brand: profileValue(profile, 'brand'),
  }
}
