export const THEMES = ['blue', 'green', 'orange', 'cyan']

// The picture folder follows the configured name as given; the colours fall
// back to blue when the name is not one of ours.
export function chooseTheme(resource) {
  const name = resource?.theme || 'blue'
  return {
    name,
    colours: THEMES.includes(name) ? name : 'blue',
    errorPicture: `/${name}/error.png`,
    successPicture: `/${name}/succeed.png`,
  }
}
